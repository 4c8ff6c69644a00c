#include "session/qbuf.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

#include "runtime/logger.h"

qbuf_list empty_qbuf_list;
qbuf_list send_qbuf_list;
qbuf_list recv_qbuf_list;

namespace {
constexpr cwmp::LogSite kLog{11, "qbuf.c"};
constexpr cwmp::LogSite kAlloc{8, "qbuf.c"};
}  // namespace

namespace {

std::size_t page_size() {
    static const std::size_t size = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
    }();
    return size;
}

std::size_t round_up(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

std::size_t mapped_size() { return round_up(qbuf_node::kDataSize, page_size()); }

}  // namespace

qbuf_node::qbuf_node() {
    // Anonymous pages read as zero and are only made when first written.
    mapped_ = mapped_size();
    void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
}

qbuf_node::~qbuf_node() {
    if (data_ != nullptr) ::munmap(data_, mapped_);
}

bool qbuf_node::reserve(std::size_t n) noexcept {
    if (n <= capacity_) return true;
    // Doubling: a message joined piece by piece is copied a few times only.
    const std::size_t want = std::max(n, capacity_ <= SIZE_MAX / 2 ? capacity_ * 2 : n);
    if (want > SIZE_MAX - page_size()) return false;
    const std::size_t map = round_up(want, page_size());
    // A new area and a copy of what was written: plain mmap and munmap only
    // (mremap is Linux's own and user-mode emulators get it wrong); the
    // untouched pages read as zero.
    void* p = ::mmap(nullptr, map, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    std::memcpy(p, data_, capacity_);  // written through get_data() too: all of it
    ::munmap(data_, mapped_);
    data_ = static_cast<char*>(p);
    mapped_ = map;
    capacity_ = want;
    // Whatever goes there now is given back when the buffer is freed.
    reach_ = capacity_;
    return true;
}

int qbuf_node::to_data(std::string_view text) noexcept {
    if (text.size() >= capacity_) return -1;
    std::memcpy(data_, text.data(), text.size());
    data_[text.size()] = '\0';
    reach_ = std::max(reach_, text.size() + 1);
    return 0;
}

std::string_view qbuf_node::text() const noexcept {
    const void* nul = std::memchr(data_, '\0', capacity_);
    const std::size_t n = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - data_) : capacity_;
    return {data_, n};
}

void qbuf_node::trim() noexcept {
    reach_ = std::max(reach_, std::min(text().size() + 1, capacity_));
    const std::size_t usual = mapped_size();
    if (mapped_ > usual) {
        // The tail goes back; the area stays where it is.
        if (::munmap(data_ + usual, mapped_ - usual) == 0) {
            mapped_ = usual;
            capacity_ = kDataSize;
        }
    }
    const std::size_t keep = round_up(kKeptWhenFree, page_size());
    if (reach_ <= keep) return;
    // The dropped pages read as zero again; the text ends at the start.
    (void)::madvise(data_ + keep, mapped_ - keep, MADV_DONTNEED);
    data_[0] = '\0';
    reach_ = 1;
}

void qbuf_list::push_locked(qbuf_node* node) {
    if (head_ == nullptr) {
        node->prev_ = node->next_ = node;
        head_ = node;
    } else {
        qbuf_node* tail = head_->prev_;
        node->prev_ = tail;
        node->next_ = head_;
        tail->next_ = node;
        head_->prev_ = node;
    }
    ++qbuf_node_num_;
}

qbuf_node* qbuf_list::pop_locked() {
    qbuf_node* node = head_;
    if (node == nullptr) return nullptr;
    if (node->next_ == node) {
        head_ = nullptr;
    } else {
        node->prev_->next_ = node->next_;
        node->next_->prev_ = node->prev_;
        head_ = node->next_;
    }
    node->prev_ = node->next_ = nullptr;
    --qbuf_node_num_;
    return node;
}

int qbuf_list::queue_create(int n) {
    trims_ = true;
    for (int i = 0; i < n; ++i) {
        qbuf_node* node = nullptr;
        try {
            node = new qbuf_node;
        } catch (const std::bad_alloc&) {
            return -1;
        }
        CPE_LOG(kAlloc, 4, "malloc p_temp_node :%d\n", i);
        cwmp::MutexLock lk(lock_);
        push_locked(node);
    }
    return 0;
}

void qbuf_list::queue_destroy() {
    cwmp::MutexLock lk(lock_);
    while (qbuf_node* node = pop_locked()) delete node;
}

int qbuf_list::reset_lock() { return 0; }

std::unique_ptr<qbuf_node> qbuf_list::get_buf() {
    cwmp::MutexLock lk(lock_);
    return std::unique_ptr<qbuf_node>(pop_locked());
}

void qbuf_list::append_buf(std::unique_ptr<qbuf_node> node) {
    if (!node) return;
    if (trims_) node->trim();  // outside the lock: the buffer is still the caller's
    cwmp::MutexLock lk(lock_);
    push_locked(node.release());
}

int qbuf_list::node_num() const {
    cwmp::MutexLock lk(lock_);
    return qbuf_node_num_;
}

int qbuf_list::node_move(qbuf_list& to) {
    auto node = get_buf();
    if (!node) return -1;
    to.append_buf(std::move(node));
    return 0;
}

void qbuf_list::queue_display() const {
    const int n = node_num();
    CPE_LOG(kLog, 4, "\n******Nodes in list begin******\n");
    CPE_LOG(kLog, 4, "node count : %d\n", n);
    CPE_LOG(kLog, 4, "****** Nodes in list end ******\n");
}

int init_list_member(qbuf_list& queue) {
    queue.queue_destroy();
    return 0;
}
int buf_queue_create(qbuf_list& queue, int n) { return queue.queue_create(n); }
void buf_queue_destroy(qbuf_list& queue) { queue.queue_destroy(); }
int buf_queue_reset_lock(qbuf_list& queue) { return queue.reset_lock(); }
std::unique_ptr<qbuf_node> get_buf(qbuf_list& queue) { return queue.get_buf(); }
void append_buf(qbuf_list& queue, std::unique_ptr<qbuf_node> node) { queue.append_buf(std::move(node)); }
int get_qbuf_node_num(const qbuf_list& queue) { return queue.node_num(); }
int qbuf_node_move(qbuf_list& from, qbuf_list& to) { return from.node_move(to); }
void buf_queue_display(const qbuf_list& queue) { queue.queue_display(); }

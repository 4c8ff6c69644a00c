#include "session/qbuf.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "runtime/logger.h"

qbuf_list empty_qbuf_list;
qbuf_list send_qbuf_list;
qbuf_list recv_qbuf_list;

namespace {
constexpr cwmp::LogSite kLog{11, "qbuf.c"};
constexpr cwmp::LogSite kAlloc{8, "qbuf.c"};
}  // namespace

int qbuf_node::to_data(std::string_view text) noexcept {
    if (text.size() >= kDataSize) return -1;
    std::memcpy(data_.data(), text.data(), text.size());
    data_[text.size()] = '\0';
    return 0;
}

std::string_view qbuf_node::text() const noexcept {
    const auto end = std::find(data_.begin(), data_.end(), '\0');
    return {data_.data(), static_cast<std::size_t>(end - data_.begin())};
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
    for (int i = 0; i < n; ++i) {
        qbuf_node* node = new (std::nothrow) qbuf_node;
        if (node == nullptr) return -1;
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

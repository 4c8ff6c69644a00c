// Message buffers and the queues they circulate on (free, send, receive).
// Buffers are allocated once at start-up; afterwards they only move. A
// buffer is on exactly one queue or held (as a unique_ptr) by one thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/mutex.h"

class qbuf_list;

struct qbuf_node {
    // The usual size of a buffer: every receive fills at most this much, and
    // a buffer that grew for a bigger message returns to it when it is freed.
    static constexpr std::size_t kDataSize = 320000;
    // What a free buffer keeps of its area: the pages beyond, touched by a
    // bigger message, go back to the kernel when the buffer is freed.
    static constexpr std::size_t kKeptWhenFree = 64 * 1024;

    // The area is reserved whole but costs memory only where a message
    // touches it, so a buffer costs what the messages it holds need. Throws
    // std::bad_alloc when the area cannot be reserved.
    qbuf_node();
    ~qbuf_node();
    qbuf_node(const qbuf_node&) = delete;
    qbuf_node& operator=(const qbuf_node&) = delete;

    // The whole data area (kDataSize bytes, more after reserve); it holds
    // one NUL-terminated text.
    std::span<char> get_data() noexcept { return std::span<char>(data_, capacity_); }
    std::size_t capacity() const noexcept { return capacity_; }
    // Makes the area at least n bytes long, keeping what it holds; false
    // (area unchanged) when the memory cannot be had. The caller keeps n
    // within the message limit; the area may grow beyond n, to spare the
    // copies of a message that keeps growing.
    [[nodiscard]] bool reserve(std::size_t n) noexcept;
    // Copies text and its NUL in; -1 (area unchanged) when it does not fit.
    [[nodiscard]] int to_data(std::string_view text) noexcept;
    // A copy of the text held.
    std::string from_data() const { return std::string(text()); }
    // The text held, up to its NUL (or the end of the area).
    std::string_view text() const noexcept;

    // Gives back what a bigger message took: an area grown by reserve
    // returns to kDataSize, and the pages beyond kKeptWhenFree go back when
    // texts held here reached into them; the text becomes empty then.
    void trim() noexcept;

private:
    friend class qbuf_list;
    char* data_ = nullptr;      // capacity_ bytes, mapped with the page size's granularity
    std::size_t capacity_ = kDataSize;
    std::size_t mapped_ = 0;    // bytes mapped (capacity_ rounded up to pages)
    std::size_t reach_ = 0;     // how far the texts seen here reached
    qbuf_node* prev_ = nullptr;
    qbuf_node* next_ = nullptr;
};

// FIFO of buffers (taken at the head, appended at the tail), safe between
// threads: every operation holds the queue's mutex, a leaf (only the
// logger's lock is taken under it).
class qbuf_list {
public:
    qbuf_list() = default;
    qbuf_list(const qbuf_list&) = delete;
    qbuf_list& operator=(const qbuf_list&) = delete;
    ~qbuf_list() { queue_destroy(); }

    // Appends n newly allocated buffers holding empty texts; -1 when memory
    // runs out (the buffers made so far stay).
    [[nodiscard]] int queue_create(int n) EXCLUDES(lock_);
    // Frees every buffer on the queue.
    void queue_destroy() EXCLUDES(lock_);
    // Kept for the session start: a lock is never left held (every operation
    // takes it through a scoped guard), so there is nothing to repair. 0.
    [[nodiscard]] int reset_lock();
    // The first buffer, or null when the queue is empty.
    [[nodiscard]] std::unique_ptr<qbuf_node> get_buf() EXCLUDES(lock_);
    // Appends a buffer (null is ignored).
    void append_buf(std::unique_ptr<qbuf_node> node) EXCLUDES(lock_);
    [[nodiscard]] int node_num() const EXCLUDES(lock_);
    // Moves the first buffer to `to`; 0, or -1 when this queue is empty.
    [[nodiscard]] int node_move(qbuf_list& to);
    // Logs the number of buffers (level 4).
    void queue_display() const;

private:
    void push_locked(qbuf_node* node) REQUIRES(lock_);
    qbuf_node* pop_locked() REQUIRES(lock_);

    mutable cwmp::Mutex lock_;
    qbuf_node* head_ GUARDED_BY(lock_) = nullptr;  // circular, doubly linked
    int qbuf_node_num_ GUARDED_BY(lock_) = 0;
    std::atomic<bool> trims_{false};  // the free queue (the one that made the buffers) trims what comes back
};

// The three queues: free buffers (8 made at start-up), messages for the ACS,
// received data. Buffers coming back to the free queue are trimmed.
extern qbuf_list empty_qbuf_list;
extern qbuf_list send_qbuf_list;
extern qbuf_list recv_qbuf_list;

// The queue operations by their own names.
[[nodiscard]] int init_list_member(qbuf_list& queue);  // empties the queue; 0
[[nodiscard]] int buf_queue_create(qbuf_list& queue, int n);
void buf_queue_destroy(qbuf_list& queue);
[[nodiscard]] int buf_queue_reset_lock(qbuf_list& queue);
[[nodiscard]] std::unique_ptr<qbuf_node> get_buf(qbuf_list& queue);
void append_buf(qbuf_list& queue, std::unique_ptr<qbuf_node> node);
[[nodiscard]] int get_qbuf_node_num(const qbuf_list& queue);
[[nodiscard]] int qbuf_node_move(qbuf_list& from, qbuf_list& to);
void buf_queue_display(const qbuf_list& queue);

// The buffer queues: order, moves, limits, and counts under concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "session/qbuf.h"

namespace {

TEST(Qbuf, FifoAndMoves) {
    qbuf_list free_q, send_q;
    ASSERT_EQ(init_list_member(free_q), 0);
    ASSERT_EQ(buf_queue_create(free_q, 3), 0);
    EXPECT_EQ(get_qbuf_node_num(free_q), 3);
    for (int i = 0; i < 3; ++i) {
        auto b = get_buf(free_q);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->text(), "");  // new buffers hold empty texts
        ASSERT_EQ(b->to_data("msg" + std::to_string(i)), 0);
        append_buf(send_q, std::move(b));
    }
    EXPECT_EQ(get_qbuf_node_num(free_q), 0);
    EXPECT_FALSE(get_buf(free_q));
    EXPECT_EQ(qbuf_node_move(free_q, send_q), -1);
    ASSERT_EQ(qbuf_node_move(send_q, free_q), 0);  // msg0 back to the free queue
    auto b = get_buf(send_q);
    EXPECT_EQ(b->from_data(), "msg1");
    append_buf(send_q, std::move(b));
    EXPECT_EQ(get_buf(send_q)->text(), "msg2");
    EXPECT_EQ(get_buf(send_q)->text(), "msg1");
    EXPECT_EQ(get_buf(free_q)->text(), "msg0");
    EXPECT_EQ(buf_queue_reset_lock(send_q), 0);
    buf_queue_display(send_q);
}

TEST(Qbuf, DataAreaLimits) {
    auto node = std::make_unique<qbuf_node>();
    const std::string fits(qbuf_node::kDataSize - 1, 'a');
    ASSERT_EQ(node->to_data(fits), 0);
    EXPECT_EQ(node->text().size(), fits.size());
    EXPECT_EQ(node->to_data(std::string(qbuf_node::kDataSize, 'b')), -1);
    EXPECT_EQ(node->text().size(), fits.size());  // unchanged
    // A full area without NUL still reads as text of its size, not past it.
    auto area = node->get_data();
    std::fill(area.begin(), area.end(), 'z');
    EXPECT_EQ(node->text().size(), qbuf_node::kDataSize);
}

TEST(Qbuf, AFreedBufferGivesBackWhatABigMessageTookAndStaysUsable) {
    qbuf_list free_q;
    ASSERT_EQ(buf_queue_create(free_q, 1), 0);
    auto b = get_buf(free_q);
    const std::string big(qbuf_node::kDataSize - 1, 'x');
    ASSERT_EQ(b->to_data(big), 0);
    append_buf(free_q, std::move(b));
    b = get_buf(free_q);
    // The pages beyond the kept part read as zero again: the text is empty,
    // and the whole area takes a message of the limit once more.
    EXPECT_EQ(b->text(), "");
    ASSERT_EQ(b->to_data(big), 0);
    EXPECT_EQ(b->text(), big);
    // A message within the kept part stays as it was.
    append_buf(free_q, std::move(b));
    b = get_buf(free_q);
    ASSERT_EQ(b->to_data("short"), 0);
    append_buf(free_q, std::move(b));
    EXPECT_EQ(get_buf(free_q)->text(), "short");
}

// A buffer grows for a bigger message, keeping what it holds, and comes
// back to its usual size when it is freed.
TEST(Qbuf, ABufferGrowsForABigMessageAndShrinksWhenFreed) {
    qbuf_list free_q;
    ASSERT_EQ(buf_queue_create(free_q, 1), 0);
    auto b = get_buf(free_q);
    ASSERT_EQ(b->to_data("head"), 0);
    const std::size_t big = 5 * qbuf_node::kDataSize + 17;
    ASSERT_TRUE(b->reserve(big));
    EXPECT_GE(b->capacity(), big);
    EXPECT_EQ(b->text(), "head");
    const std::string text(big - 1, 'q');
    ASSERT_EQ(b->to_data(text), 0);
    EXPECT_EQ(b->text().size(), text.size());
    ASSERT_TRUE(b->reserve(10));  // never shrinks on request
    EXPECT_EQ(b->text().size(), text.size());
    append_buf(free_q, std::move(b));
    b = get_buf(free_q);
    EXPECT_EQ(b->capacity(), qbuf_node::kDataSize);
    EXPECT_EQ(b->get_data().size(), qbuf_node::kDataSize);
    EXPECT_EQ(b->text(), "");
    EXPECT_EQ(b->to_data(std::string(qbuf_node::kDataSize, 'b')), -1);
    ASSERT_EQ(b->to_data(std::string(qbuf_node::kDataSize - 1, 'c')), 0);
    append_buf(free_q, std::move(b));
}

TEST(Qbuf, BuffersAreNeitherLostNorDuplicatedAcrossThreads) {
    qbuf_list a, b;
    ASSERT_EQ(a.queue_create(8), 0);
    std::vector<std::thread> threads;
    std::atomic<bool> failed{false};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            qbuf_list& from = t % 2 == 0 ? a : b;
            qbuf_list& to = t % 2 == 0 ? b : a;
            for (int i = 0; i < 20000; ++i) {
                if (auto n = from.get_buf()) to.append_buf(std::move(n));
                if (from.node_num() < 0 || to.node_num() > 8) failed = true;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(a.node_num() + b.node_num(), 8);
    std::vector<qbuf_node*> seen;
    while (auto n = a.get_buf()) seen.push_back(n.release());
    while (auto n = b.get_buf()) seen.push_back(n.release());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    for (auto* p : seen) delete p;
}

}  // namespace

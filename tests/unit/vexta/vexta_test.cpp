// The configuration store: the four calls on a temporary CPE_ROOT.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "store_file.h"
#include "vexta.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "vexta-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        const char* old = std::getenv("CPE_ROOT");
        if (old != nullptr) old_root_ = old;
        ::setenv("CPE_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        if (old_root_)
            ::setenv("CPE_ROOT", old_root_->c_str(), 1);
        else
            ::unsetenv("CPE_ROOT");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path store_file() const { return root_ / "var/lib/vexta/store"; }

    void put_file(const Bytes& content) const {
        fs::create_directories(store_file().parent_path());
        std::ofstream(store_file(), std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }

    Bytes file_bytes() const {
        std::ifstream in(store_file(), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    static void write_item(std::uint32_t item, const Bytes& value) {
        vexta_handle* h = open_vexta(0, 0);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(write_vexta(h, item, value.data(), static_cast<int>(value.size()), 0), 0);
        close_vexta(h);
    }

    // What a reader with a buffer of `len` bytes gets, and the call's result.
    static std::pair<int, Bytes> read_item(vexta_handle* h, std::uint32_t item, std::size_t len) {
        Bytes buf(len, 0xAA);
        const int n = read_vexta(h, item, buf.data(), static_cast<int>(len), 0);
        return {n, buf};
    }

    static std::pair<int, Bytes> read_item(std::uint32_t item, std::size_t len) {
        vexta_handle* h = open_vexta(0, 0);
        EXPECT_NE(h, nullptr);
        auto r = read_item(h, item, len);
        close_vexta(h);
        return r;
    }

    fs::path root_;
    std::optional<std::string> old_root_;
};

TEST_F(StoreTest, ValuesRoundTripThroughNewHandles) {
    Bytes big(1024);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
    const struct {
        std::uint32_t item;
        Bytes value;
    } cases[] = {
        {0x300005, bytes(std::string_view("http://127.0.0.1:7547/acs\0", 26))},
        {0x300011, {0x1d, 0x7b, 0, 0}},
        {0x300020, {1, 0}},
        {0x300031, big},
        {0x300032, {}},
        {0x80300290, {0, 0, 0, 0}},
        {0xffffffff, {42}},
    };
    for (const auto& c : cases) write_item(c.item, c.value);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        const auto [n, got] = read_item(c.item, c.value.size());
        EXPECT_EQ(n, static_cast<int>(c.value.size()));
        EXPECT_EQ(got, c.value);
    }
}

TEST_F(StoreTest, ReadCopiesWhatFitsAndClearsTheRest) {
    write_item(1, {1, 2, 3, 4, 5, 6});
    write_item(2, {});
    const struct {
        const char* name;
        std::uint32_t item;
        std::size_t len;
        int result;
        Bytes expected;
    } cases[] = {
        {"absent item", 99, 5, 0, {0, 0, 0, 0, 0}},
        {"short value, longer buffer", 1, 9, 6, {1, 2, 3, 4, 5, 6, 0, 0, 0}},
        {"long value cut to the buffer", 1, 4, 4, {1, 2, 3, 4}},
        {"empty value", 2, 3, 0, {0, 0, 0}},
        {"zero-length buffer", 1, 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [n, got] = read_item(c.item, c.len);
        EXPECT_EQ(n, c.result);
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(StoreTest, EmptyStoreReadsClearedWithoutCreatingFiles) {
    const auto [n, got] = read_item(0x300002, 4);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, Bytes(4, 0));
    EXPECT_FALSE(fs::exists(root_ / "var"));
}

TEST_F(StoreTest, BadArgumentsFailAndStillClearTheBuffer) {
    vexta_handle* h = open_vexta(0, 0);
    ASSERT_NE(h, nullptr);
    Bytes buf(4, 0xAA);
    EXPECT_EQ(read_vexta(nullptr, 1, buf.data(), 4, 0), -1);
    EXPECT_EQ(buf, Bytes(4, 0));
    EXPECT_EQ(read_vexta(h, 1, buf.data(), -1, 0), -1);
    EXPECT_EQ(read_vexta(h, 1, nullptr, 4, 0), -1);
    EXPECT_EQ(write_vexta(nullptr, 1, buf.data(), 4, 0), -1);
    EXPECT_EQ(write_vexta(h, 1, buf.data(), -1, 0), -1);
    EXPECT_EQ(write_vexta(h, 1, nullptr, 4, 0), -1);
    // The end marker of a piece series: no data, length 0.
    EXPECT_EQ(write_vexta(h, 2, nullptr, 0, 256), 0);
    EXPECT_EQ(close_vexta(h), 0);
    EXPECT_EQ(close_vexta(nullptr), 0);
    EXPECT_EQ(read_item(1, 4).first, 0);
    EXPECT_TRUE(fs::exists(store_file()));
}

TEST_F(StoreTest, HandlesSeeTheirOwnWritesAndNeverUndoOthers) {
    vexta_handle* a = open_vexta(0, 0);
    vexta_handle* b = open_vexta(0, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const Bytes one{1, 0, 0, 0};
    const Bytes two{2, 0, 0, 0};
    ASSERT_EQ(write_vexta(b, 0x20, two.data(), 4, 0), 0);
    // a was opened before b's write; its own write must keep b's item.
    ASSERT_EQ(write_vexta(a, 0x10, one.data(), 4, 0), 0);
    EXPECT_EQ(read_item(a, 0x10, 4).second, one);
    EXPECT_EQ(read_item(a, 0x20, 4).second, two);
    close_vexta(a);
    close_vexta(b);

    EXPECT_EQ(read_item(0x10, 4).second, one);
    EXPECT_EQ(read_item(0x20, 4).second, two);
    write_item(0x10, two);  // a later write replaces the value
    EXPECT_EQ(read_item(0x10, 4).second, two);
}

TEST_F(StoreTest, FileIsPrivateAndBigEndianRecords) {
    write_item(0x300020, {1, 0});
    write_item(0x12, {'a', 'b', 0});
    write_item(0x300002, {});
    // Records come out in item order whatever the order of the writes.
    const Bytes expected = {'V', 'X', 'S', '1',                        //
                            0, 0, 0, 0x12, 0, 0, 0, 3, 'a', 'b', 0,    //
                            0, 0x30, 0, 0x02, 0, 0, 0, 0,              //
                            0, 0x30, 0, 0x20, 0, 0, 0, 2, 1, 0};
    EXPECT_EQ(file_bytes(), expected);
    struct stat st {};
    ASSERT_EQ(::stat(store_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(store_file().string() + ".tmp"));
}

TEST_F(StoreTest, FailedRewriteLeavesTheStoreAsItWas) {
    write_item(1, {7});
    const Bytes before = file_bytes();
    // A directory where the temporary file must go makes every write fail.
    fs::create_directory(store_file().string() + ".tmp");
    vexta_handle* h = open_vexta(0, 0);
    ASSERT_NE(h, nullptr);
    const unsigned char v = 9;
    EXPECT_EQ(write_vexta(h, 1, &v, 1, 0), -1);
    EXPECT_EQ(read_item(h, 1, 1).second, Bytes{7});
    close_vexta(h);
    EXPECT_EQ(file_bytes(), before);
}

TEST_F(StoreTest, StoreUnderAFileCannotBeOpened) {
    std::ofstream(root_ / "var") << "not a directory";
    EXPECT_EQ(open_vexta(0, 0), nullptr);
}

TEST_F(StoreTest, DamagedFileYieldsWhatCanBeRead) {
    const Bytes good = {'V', 'X', 'S', '1', 0, 0, 0, 1, 0, 0, 0, 2, 0xAB, 0xCD};
    auto with = [&](std::initializer_list<unsigned char> tail) {
        Bytes b = good;
        b.insert(b.end(), tail);
        return b;
    };
    const struct {
        const char* name;
        Bytes content;
        bool item1;  // the good record is readable
    } cases[] = {
        {"empty file", {}, false},
        {"magic cut short", {'V', 'X'}, false},
        {"wrong magic", {'X', 'X', 'X', 'X', 0, 0, 0, 1, 0, 0, 0, 2, 0xAB, 0xCD}, false},
        {"record header cut", with({0, 0, 0, 2, 0, 0}), true},
        {"value cut", with({0, 0, 0, 2, 0, 0, 0, 5, 1, 2}), true},
        {"huge length", with({0, 0, 0, 2, 0xff, 0xff, 0xff, 0xff, 1}), true},
        {"trailing junk", with({0x55}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_file(c.content);
        const auto [n, got] = read_item(1, 2);
        EXPECT_EQ(n, c.item1 ? 2 : 0);
        EXPECT_EQ(got, c.item1 ? (Bytes{0xAB, 0xCD}) : Bytes(2, 0));
        EXPECT_EQ(read_item(2, 2).first, 0);

        // A write keeps what was readable and leaves a sound file.
        write_item(3, {3});
        const auto d = cwmp::vexta::decode(file_bytes());
        EXPECT_TRUE(d.complete);
        EXPECT_EQ(d.items.size(), c.item1 ? 2u : 1u);
        EXPECT_EQ(read_item(1, 2).first, c.item1 ? 2 : 0);
    }
}

TEST_F(StoreTest, RandomFilesNeverCrashAReader) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        Bytes content(rng() % 48);
        for (auto& b : content) b = static_cast<unsigned char>(rng() % 4 == 0 ? rng() : rng() % 3);
        if (round % 2 == 0) content.insert(content.begin(), {'V', 'X', 'S', '1'});
        put_file(content);
        vexta_handle* h = open_vexta(0, 0);
        ASSERT_NE(h, nullptr);
        for (std::uint32_t item = 0; item < 3; ++item) {
            const auto [n, got] = read_item(h, item, 8);
            EXPECT_GE(n, 0);
            EXPECT_LE(n, 8);
        }
        close_vexta(h);
    }
}

// Writers in parallel, each on items of its own; every value must survive.
constexpr int kPerWriter = 40;

std::uint32_t writer_item(int writer, int i) { return 0x1000u * static_cast<std::uint32_t>(writer + 1) + static_cast<std::uint32_t>(i); }

Bytes writer_value(int writer, int i) {
    return {static_cast<unsigned char>(writer), static_cast<unsigned char>(i), 0x5A};
}

void write_many(int writer, vexta_handle* shared) {
    for (int i = 0; i < kPerWriter; ++i) {
        const Bytes v = writer_value(writer, i);
        vexta_handle* h = shared != nullptr ? shared : open_vexta(0, 0);
        if (h == nullptr) return;
        (void)write_vexta(h, writer_item(writer, i), v.data(), static_cast<int>(v.size()), 0);
        if (shared == nullptr) close_vexta(h);
    }
}

void expect_all_written(std::initializer_list<int> writers) {
    vexta_handle* h = open_vexta(0, 0);
    ASSERT_NE(h, nullptr);
    for (const int w : writers) {
        for (int i = 0; i < kPerWriter; ++i) {
            Bytes got(3);
            EXPECT_EQ(read_vexta(h, writer_item(w, i), got.data(), 3, 0), 3) << "writer " << w << " item " << i;
            EXPECT_EQ(got, writer_value(w, i));
        }
    }
    close_vexta(h);
}

TEST_F(StoreTest, ConcurrentThreadsLoseNoWrite) {
    vexta_handle* shared = open_vexta(0, 0);
    ASSERT_NE(shared, nullptr);
    {
        // Two threads with a handle per write, two sharing one handle.
        std::jthread t0(write_many, 0, nullptr);
        std::jthread t1(write_many, 1, nullptr);
        std::jthread t2(write_many, 2, shared);
        std::jthread t3(write_many, 3, shared);
    }
    // The shared handle saw all its own writes.
    for (const int w : {2, 3}) {
        for (int i = 0; i < kPerWriter; ++i) EXPECT_EQ(read_item(shared, writer_item(w, i), 3).second, writer_value(w, i));
    }
    close_vexta(shared);
    expect_all_written({0, 1, 2, 3});
}

TEST_F(StoreTest, ConcurrentProcessesLoseNoWrite) {
    std::vector<pid_t> children;
    for (const int w : {0, 1}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            write_many(w, nullptr);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    write_many(2, nullptr);  // and the parent at the same time

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (const pid_t pid : children) {
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "writer process " << pid << " did not finish in time";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    expect_all_written({0, 1, 2});
}

}  // namespace

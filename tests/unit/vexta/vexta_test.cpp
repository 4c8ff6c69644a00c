// The configuration store: the four calls on a temporary CPE_ROOT.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/store.h"
#include "child_process.h"
#include "store_file.h"
#include "vexta.h"

namespace {

namespace fs = std::filesystem;
using cwmp::test::in_child;
using Bytes = std::vector<unsigned char>;

// Copies the characters into a byte vector. With an explicit length, embedded or trailing NUL
// bytes are kept, as in the 26-byte URL case.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each test runs on a fresh mkdtemp directory set as CPE_ROOT, with the store at
// var/lib/vexta/store beneath it. Any previous CPE_ROOT is restored afterwards.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "vexta-test-XXXXXX").string();
        // mkdtemp replaces XXXXXX in place, so tmpl then holds the created path.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        // Remembering whether the variable was set lets TearDown unset it instead of setting it to
        // an empty value.
        const char* old = std::getenv("CPE_ROOT");
        if (old != nullptr) old_root_ = old;
        ::setenv("CPE_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        if (old_root_)
            ::setenv("CPE_ROOT", old_root_->c_str(), 1);
        else
            ::unsetenv("CPE_ROOT");
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path store_file() const { return root_ / "var/lib/vexta/store"; }

    // Writes raw bytes and creates directories as needed, bypassing the store calls, so damaged or
    // older contents can be planted.
    void put_file(const Bytes& content) const {
        fs::create_directories(store_file().parent_path());
        std::ofstream(store_file(), std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }

    // Every file in the store's directory. Tests expect exactly {"store", "store.lock"}, which
    // shows no temporary or copy was left behind.
    std::set<std::string> names_beside_store() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(store_file().parent_path()))
            out.insert(e.path().filename().string());
        return out;
    }

    Bytes file_bytes() const {
        std::ifstream in(store_file(), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }

    // Opens a handle for each write, so every value goes through a full open, write and close.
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

    // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns
    // a value.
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
    // i * 7 narrowed to a byte gives a repeating, non-constant pattern over 1024 bytes.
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
    // All writes finish before any read, so each read also shows that later writes kept the
    // earlier items.
    for (const auto& c : cases) write_item(c.item, c.value);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        const auto [n, got] = read_item(c.item, c.value.size());
        EXPECT_EQ(n, static_cast<int>(c.value.size()));
        EXPECT_EQ(got, c.value);
    }
}

// Times grew to 8 bytes; a store written by an earlier version holds them
// in 4 and must still read right.
TEST_F(StoreTest, TimesReadInBothWidths) {
    // write_i32 stores a 4-byte value, and read_time must widen it with its sign; -5 comes back as
    // -5. 2224713600 is above the 32-bit signed maximum, so only the 8-byte form can hold it.
    const cwmp::store::Item item{0x300102};
    cwmp::store::Session st;
    ASSERT_TRUE(st.write_i32(item, 1700000000, 0));
    EXPECT_EQ(st.read_time(item, 1), 1700000000);
    ASSERT_TRUE(st.write_i32(item, -5, 0));
    EXPECT_EQ(st.read_time(item, 1), -5);
    for (const std::int64_t t : {std::int64_t{0}, std::int64_t{1700000000}, std::int64_t{2224713600}}) {
        ASSERT_TRUE(st.write_time(item, t, 0));
        EXPECT_EQ(st.read_time(item, 1), t);
    }
    // An item that was never written reads as 0.
    EXPECT_EQ(st.read_time(cwmp::store::Item{0x3001ff}, 1), 0);  // not held
}

// A read returns the number of bytes copied, min(value length, buffer length), and zeroes the rest
// of the buffer. For example, the 6-byte value in a 9-byte buffer returns 6 followed by three
// zeros, and in a 4-byte buffer returns 4 with the first four bytes.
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
    // A read on a fresh root creates not even the var directory.
    EXPECT_FALSE(fs::exists(root_ / "var"));
}

TEST_F(StoreTest, BadArgumentsFailAndStillClearTheBuffer) {
    vexta_handle* h = open_vexta(0, 0);
    ASSERT_NE(h, nullptr);
    Bytes buf(4, 0xAA);
    // The first call also shows that a failing read still clears the buffer. The later calls find
    // it already zeroed.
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
    // Closing a null handle returns 0.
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
    // b writes first, then a, which was opened earlier. a's write must merge with the file's
    // current contents, not with what a saw when it was opened.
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
    // The store file must have mode 0600 after ordinary writes.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names_beside_store(), (std::set<std::string>{"store", "store.lock"}));
}

TEST_F(StoreTest, FailedRewriteLeavesTheStoreAsItWas) {
    write_item(1, {7});
    const Bytes before = file_bytes();
    // A file size limit below the new content makes the rewrite fail.
    const int status = in_child([] {
        // The child caps file size at 64 bytes and ignores SIGXFSZ, so the 1024-byte rewrite fails
        // with an error instead of killing the process. Exit codes 10 to 12 name the check that
        // failed.
        const rlimit small{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &small);
        std::signal(SIGXFSZ, SIG_IGN);
        vexta_handle* h = open_vexta(0, 0);
        if (h == nullptr) ::_exit(10);
        const Bytes big(1024, 9);
        if (write_vexta(h, 1, big.data(), static_cast<int>(big.size()), 0) != -1) ::_exit(11);
        Bytes back(1);
        // After the failed write, the same handle still reads the old value 7.
        if (read_vexta(h, 1, back.data(), 1, 0) != 1 || back[0] != 7) ::_exit(12);
        close_vexta(h);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(file_bytes(), before);
    EXPECT_EQ(names_beside_store(), (std::set<std::string>{"store", "store.lock"}));
}

// A writer that dies inside its write of the new store leaves no copy of the
// items (they include the ACS password); one killed between naming and
// renaming its temporary is cleaned up by the next writer.
TEST_F(StoreTest, DeadWritersLeaveNoCopyOfTheItems) {
    write_item(0x300007, bytes("old secret"));
    const Bytes before = file_bytes();
    const int status = in_child([] {
        // This time SIGXFSZ keeps its default action, so the child is killed in the middle of its
        // write. Core dumps are disabled, so no core file holds the new value either.
        const rlimit no_core{0, 0};
        const rlimit small{64, 64};
        ::setrlimit(RLIMIT_CORE, &no_core);
        ::setrlimit(RLIMIT_FSIZE, &small);
        std::signal(SIGXFSZ, SIG_DFL);
        vexta_handle* h = open_vexta(0, 0);
        const Bytes secret(1024, 's');
        (void)write_vexta(h, 0x300007, secret.data(), static_cast<int>(secret.size()), 0);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_EQ(file_bytes(), before);
    EXPECT_EQ(names_beside_store(), (std::set<std::string>{"store", "store.lock"}));

    // Two stale temporary names are planted by hand; one later write must remove both.
    for (const char* stale : {"store.tmp", "store.tmpQ1w2E3"}) {
        std::ofstream(store_file().parent_path() / stale) << "old secret";
    }
    write_item(1, {1});
    EXPECT_EQ(names_beside_store(), (std::set<std::string>{"store", "store.lock"}));
}

TEST_F(StoreTest, StoreUnderAFileCannotBeOpened) {
    // A plain file where the var directory should be keeps the store's directories from being
    // created, so open fails.
    std::ofstream(root_ / "var") << "not a directory";
    EXPECT_EQ(open_vexta(0, 0), nullptr);
}

// A store that does not decode to its end is refused as a whole and never
// rewritten: a rewrite would keep only the readable part and lose the rest
// (the ACS URL and credentials among it).
TEST_F(StoreTest, DamagedFileIsRefusedAndNeverOverwritten) {
    // A sound store: the magic, then item 1 with length 2 and value AB CD. Each case appends to it
    // or damages it.
    const Bytes good = {'V', 'X', 'S', '1', 0, 0, 0, 1, 0, 0, 0, 2, 0xAB, 0xCD};
    auto with = [&](std::initializer_list<unsigned char> tail) {
        Bytes b = good;
        b.insert(b.end(), tail);
        return b;
    };
    Bytes flipped = good;
    flipped[1] ^= 0x01;  // one bit of the header
    const struct {
        const char* name;
        Bytes content;
    } cases[] = {
        {"magic cut short", {'V', 'X'}},
        {"flipped bit in the magic", flipped},
        {"record header cut", with({0, 0, 0, 2, 0, 0})},
        {"value cut", with({0, 0, 0, 2, 0, 0, 0, 5, 1, 2})},
        {"huge length", with({0, 0, 0, 2, 0xff, 0xff, 0xff, 0xff, 1})},
        {"trailing junk", with({0x55})},
    };
    const cwmp::vexta::StoreFile store(store_file().string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_file(good);
        // The handle is opened before the damage, so the write below tests a handle that already
        // existed when the file went bad.
        vexta_handle* before = open_vexta(0, 0);  // opened while the file was sound
        ASSERT_NE(before, nullptr);
        put_file(c.content);

        testing::internal::CaptureStderr();
        EXPECT_EQ(open_vexta(0, 0), nullptr);
        const unsigned char v = 3;
        EXPECT_EQ(write_vexta(before, 3, &v, 1, 0), -1);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(store_file().string() + " is damaged"), std::string::npos) << said;
        close_vexta(before);

        // The file-level API must agree: load reports Damaged with no items, update never calls
        // its callback, and the damaged bytes stay as they were.
        const auto loaded = store.load();
        EXPECT_FALSE(loaded.items);
        EXPECT_EQ(loaded.problem.kind, cwmp::vexta::Problem::Kind::Damaged);
        bool changed = false;
        const auto updated = store.update([&](cwmp::vexta::Items&) { return changed = true; });
        EXPECT_FALSE(updated.items);
        EXPECT_FALSE(changed);
        EXPECT_EQ(file_bytes(), c.content);
    }
}

TEST_F(StoreTest, ResetKeepsThePreviousFileBesideAnEmptyStore) {
    const cwmp::vexta::StoreFile store(store_file().string());
    cwmp::vexta::Problem problem;
    // Nothing to keep on a fresh root.
    EXPECT_EQ(store.reset(problem), std::optional<std::string>(""));
    EXPECT_EQ(file_bytes(), bytes("VXS1"));

    // The planted files are first set to mode 0600, and each copy reset keeps must have that mode.
    // Damaged content is kept as .damaged, then as .damaged.1 once .damaged exists. A sound store
    // is kept as .old.
    const Bytes damaged = {'V', 'X', 'S', '2', 0, 0, 0, 1};
    const std::string base = store_file().string();
    const struct {
        Bytes content;
        std::string kept;
    } rounds[] = {
        {damaged, base + ".damaged"},
        {damaged, base + ".damaged.1"},  // an earlier kept copy stays
        {bytes("VXS1"), base + ".old"},
    };
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.kept);
        put_file(r.content);
        ::chmod(store_file().c_str(), 0600);
        EXPECT_EQ(store.reset(problem), std::optional<std::string>(r.kept));
        std::ifstream in(r.kept, std::ios::binary);
        EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), r.content);
        struct stat st {};
        ASSERT_EQ(::stat(r.kept.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(file_bytes(), bytes("VXS1"));
        EXPECT_EQ(read_item(1, 2).first, 0);
    }
    EXPECT_TRUE(fs::exists(base + ".damaged"));
}

TEST_F(StoreTest, EmptyFilesAreEmptyStores) {
    // Both a zero-length file and a bare magic read as empty stores and accept writes.
    for (const Bytes& content : {Bytes{}, bytes("VXS1")}) {
        put_file(content);
        const auto [n, got] = read_item(1, 2);
        EXPECT_EQ(n, 0);
        write_item(1, {1});
        EXPECT_EQ(read_item(1, 1).second, Bytes{1});
    }
}

TEST_F(StoreTest, RandomFilesNeverCrashAReader) {
    // A fixed seed makes the 300 rounds the same on every run. Most bytes are 0 to 2 and about one
    // in four is arbitrary. Half the rounds start with a valid magic, so decoding reaches the
    // records.
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; ++round) {
        Bytes content(rng() % 48);
        for (auto& b : content) b = static_cast<unsigned char>(rng() % 4 == 0 ? rng() : rng() % 3);
        if (round % 2 == 0) content.insert(content.begin(), {'V', 'X', 'S', '1'});
        put_file(content);
        vexta_handle* h = open_vexta(0, 0);
        // Refused exactly when the file does not decode.
        ASSERT_EQ(h == nullptr, !cwmp::vexta::decode(content).complete);
        if (h == nullptr) continue;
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

// Each writer gets its own item range, 0x1000 × (writer + 1) plus i. With i below 40 the ranges
// never overlap, so no writer can overwrite another's item.
std::uint32_t writer_item(int writer, int i) { return 0x1000u * static_cast<std::uint32_t>(writer + 1) + static_cast<std::uint32_t>(i); }

Bytes writer_value(int writer, int i) {
    // The value carries the writer and the index, so a value that lands on the wrong item is
    // detected.
    return {static_cast<unsigned char>(writer), static_cast<unsigned char>(i), 0x5A};
}

void write_many(int writer, vexta_handle* shared) {
    for (int i = 0; i < kPerWriter; ++i) {
        const Bytes v = writer_value(writer, i);
        // With no shared handle, each write opens and closes its own handle. If open fails, the
        // writer stops, and expect_all_written reports the missing items.
        vexta_handle* h = shared != nullptr ? shared : open_vexta(0, 0);
        if (h == nullptr) return;
        (void)write_vexta(h, writer_item(writer, i), v.data(), static_cast<int>(v.size()), 0);
        if (shared == nullptr) close_vexta(h);
    }
}

void expect_all_written(std::initializer_list<int> writers) {
    // One fresh handle reads every writer's items back after all writers are done.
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
        // std::jthread joins when the block ends, so the checks below run only after all four
        // writers have finished.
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
        // Two child processes and the parent write at the same time. Each child ends with _exit,
        // so it runs no gtest or atexit cleanup of its own.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            write_many(w, nullptr);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    write_many(2, nullptr);  // and the parent at the same time

    // waitpid is polled against a 120-second deadline. A child that is still running is killed and
    // reaped, and a failure is reported, so a hung writer cannot stall the test run.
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

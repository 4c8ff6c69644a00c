// The router's configuration daemon: changes of the settings the agent
// reads only at start-up are announced on the agent's message queue.
#include <sys/ipc.h>
#include <sys/msg.h>

#include <functional>

#include "narv_fixture.h"

namespace narv_test {
namespace {

// msgrcv expects the type as a long, followed by the text. The size passed is only that of mtext.
struct QueueMessage {
    long mtype;
    char mtext[256];
};

class NarvAnnounce : public Narv {
protected:
    void SetUp() override {
        Narv::SetUp();
        // ftok needs an existing file, and the agent derives its queue key from this path, so the
        // file must be there before open_queue.
        spit(path("/conf/param.xml"), "definitions\n");
    }
    void TearDown() override {
        // A System V queue outlives the process, so it is removed here for the next test.
        if (queue_ >= 0) msgctl(queue_, IPC_RMID, nullptr);
        Narv::TearDown();
    }
    // The agent's queue, as the agent makes it.
    void open_queue() {
        const key_t key = ftok(path("/conf/param.xml").c_str(), 255);
        ASSERT_NE(key, -1);
        queue_ = msgget(key, IPC_CREAT | 0600);
        ASSERT_GE(queue_, 0);
        QueueMessage m;
        // Leftover messages under the same key are drained, so received() sees only this test's
        // messages.
        while (msgrcv(queue_, &m, sizeof m.mtext, 0, IPC_NOWAIT) >= 0) {
        }
    }
    std::vector<std::string> received() {
        std::vector<std::string> out;
        QueueMessage m;
        ssize_t n;
        // Every pending message is read without blocking. Each one includes its NUL, so byte n-1
        // of the text must be zero.
        while ((n = msgrcv(queue_, &m, sizeof m.mtext, 0, IPC_NOWAIT)) >= 0) {
            EXPECT_GT(n, 0);
            EXPECT_EQ(m.mtext[n - 1], '\0') << "the text is sent with its NUL";
            out.emplace_back(m.mtext);
        }
        return out;
    }
    std::vector<std::string> announcements() const {
        std::vector<std::string> out;
        for (const std::string& l : journal())
            if (l.rfind("narv_announce ", 0) == 0) out.push_back(l);
        return out;
    }

    int queue_ = -1;
};

TEST_F(NarvAnnounce, SettingsTheAgentReadsAtStartUpAreAnnounced) {
    // Each case gives a write, its expected result and the exact messages expected on the queue.
    // An unchanged value and a refused value send nothing. The URL write returns 3 and still sends
    // its message. The credential settings send the parameter path, not the value.
    if (!store_keeps_values()) GTEST_SKIP() << "the configuration store stand-in keeps no values";
    open_queue();
    const struct {
        std::function<int()> write;
        int result;
        std::vector<std::string> sent;
    } cases[] = {
        {[&] { return write_int("igd_ms_PeriodicInformInterval", 300); }, 0, {"5 300"}},
        {[&] { return write_int("igd_ms_PeriodicInformInterval", 300); }, 0, {}},  // unchanged
        {[&] { return write_int("igd_ms_PeriodicInformInterval", 0); }, -2, {}},   // refused
        {[&] { return write_int("igd_ms_PeriodicInformEnable", 1); }, 0, {"8 1"}},
        {[&] { return write_text("igd_ms_PeriodicInformTime", "2010-01-01T00:00:00Z"); }, 0, {"9 1262304000"}},
        // Past 2038 the seconds go on growing.
        {[&] { return write_text("igd_ms_PeriodicInformTime", "2040-07-01T00:00:00Z"); }, 0, {"9 2224713600"}},
        // The unknown time is the agent's own default reference time.
        {[&] { return write_text("igd_ms_PeriodicInformTime", "0001-01-01T00:00:00Z"); }, 0, {"9 978307200"}},
        {[&] { return write_text("igd_ms_URL", "http://127.0.0.1:9/acs"); }, 3, {"1"}},
        {[&] { return write_text("igd_ms_Username", "cpe"); }, 0, {"2 InternetGatewayDevice.ManagementServer.Username"}},
        {[&] { return write_text("igd_ms_Password", "s3cret"); }, 0, {"2 InternetGatewayDevice.ManagementServer.Password"}},
        {[&] { return write_text("igd_ms_ConnectionRequestPassword", "pw"); },
         0,
         {"2 InternetGatewayDevice.ManagementServer.ConnectionRequestPassword"}},
        // Settings the agent does not read from the store are not announced.
        {[&] { return write_text("igd_ms_KickURL", "http://127.0.0.1/kick"); }, 0, {}},
        {[&] { return write_int("igd_wlan_Channel", 11, {1, 2, 0, 0}); }, 0, {}},
    };
    std::size_t i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(c.write(), c.result);
        // received() empties the queue, so each case sees only what its own write sent.
        EXPECT_EQ(received(), c.sent);
    }
    const auto lines = announcements();
    ASSERT_FALSE(lines.empty());
    // In the journal, result is the outcome of sending the announcement. It is 0 here with the
    // queue open, and -1 in the next test where no queue exists, while the write itself returns 0
    // both times.
    EXPECT_EQ(lines.front(), "narv_announce op=- loc=0,0,0,0 result=0 value=5 300");
}

TEST_F(NarvAnnounce, WithoutTheAgentsQueueTheWriteStillSucceeds) {
    if (!store_keeps_values()) GTEST_SKIP() << "the configuration store stand-in keeps no values";
    // The value is stored and read back even though the announcement could not be sent.
    EXPECT_EQ(write_int("igd_ms_PeriodicInformInterval", 120), 0);
    EXPECT_EQ(read_int("igd_ms_PeriodicInformInterval").second, 120);
    EXPECT_EQ(announcements(), (std::vector<std::string>{"narv_announce op=- loc=0,0,0,0 result=-1 value=5 120"}));
}

}  // namespace
}  // namespace narv_test

// The commands of the local queue (process_mq) on a small tree with the fake
// device, and the router's echoes of the agent's own writes.
#include <functional>
#include <string>
#include <vector>

#include "../datamodel/datamodel_fixture.h"
#include "datamodel/param_attri.h"
#include "notify/CLI.h"
#include "state/changed_params.h"
#include "state/event_list.h"

namespace {

// The trailing numbers are the notification each parameter has in cli_param.xml. The third
// Commands case shows what each does: a 2 change posts SEM_INFORM at once, a 1 change is only
// listed, and a 0 change is left out.
constexpr const char* kEnable = "InternetGatewayDevice.ManagementServer.PeriodicInformEnable";      // noti 2
constexpr const char* kInterval = "InternetGatewayDevice.ManagementServer.PeriodicInformInterval";  // noti 1
constexpr const char* kTime = "InternetGatewayDevice.ManagementServer.PeriodicInformTime";          // noti 0
constexpr const char* kUpTime = "InternetGatewayDevice.DeviceInfo.UpTime";                          // noti 1
constexpr const char* kVersion = "InternetGatewayDevice.DeviceInfo.SoftwareVersion";                // noti 2
constexpr const char* kCode = "InternetGatewayDevice.DeviceInfo.ProvisioningCode";                  // noti 0

// Runs each test on the fake device's tree with the write observer hooked to note_own_write. Agent
// writes are therefore noted, and the router's later echo of them can be told apart from changes
// made elsewhere.
class Cli : public dmtest::DataModelTest {
protected:
    void SetUp() override {
        DataModelTest::SetUp();
        ASSERT_TRUE(install_plugin());
        load_tree();
        // Cases "3" and "4" change the logger and the try limit globally, so their values are kept
        // here and restored in TearDown.
        saved_ = {def_level.load(), log_out_mode.load(), log_size.load(), log_module.load()};
        saved_try_ = get_max_try_time();
        // Writes made through agent_writes are counted by own_write_count from here on, until
        // TearDown unhooks the observer.
        cwmp::datamodel::set_write_observer(cwmp::state::note_own_write);
        // Leftovers from an earlier test would otherwise show up in listed(), events() or posts().
        reset_channel();
    }
    void TearDown() override {
        // The channel is emptied while the observer is still hooked, then the observer is removed
        // and the saved settings go back.
        reset_channel();
        cwmp::datamodel::set_write_observer(nullptr);
        (void)set_logger(saved_[0], saved_[1], saved_[2], saved_[3]);
        set_max_try_time(saved_try_);
        DataModelTest::TearDown();
    }

    // Called again before every Commands case, so instances added or deleted by one case don't
    // leak into the next.
    void load_tree() {
        const auto text = cwmp::file::read_all(dmtest::fixture("cli_param.xml"));
        ASSERT_TRUE(text);
        cwmp::datamodel::LoadOptions options;
        // The tree is loaded without walking instances and with attribute records skipped;
        // init_attr must then return 0.
        options.walk_instances = false;
        options.attributes = cwmp::datamodel::AttrUse::Skip;
        ASSERT_TRUE(cwmp::datamodel::load_definition_text(cwmp::datamodel::kPassTr098, *text, options)) << log();
        ASSERT_EQ(init_attr(), 0);
    }
    // Empties the changed-parameter list, the own-write notes and the event list. It then drains
    // SEM_INFORM with try_wait until it fails, so post counts start from zero.
    static void reset_channel() {
        cwmp::state::clear_changed_params();
        cwmp::state::clear_own_writes();
        cwmp::state::clear_events();
        while (SEM_INFORM.try_wait()) {
        }
    }

    // Runs process_mq under tree_lock, the same lock agent_writes takes. It returns 0 when the
    // command is accepted and -1 when it is refused, as the cases below expect.
    static int command(const std::string& text) {
        std::lock_guard lk(tree_lock);
        return process_mq(text);
    }
    static std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (const param_list_node& n : cwmp::state::snapshot_changed_params()) out.emplace_back(n.name);
        return out;
    }
    static std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const event_node& e : cwmp::state::snapshot_events()) out.emplace_back(e.event_code);
        return out;
    }
    // Consumes the posts while counting them, so a second call right after returns 0.
    static int posts() {
        int n = 0;
        while (SEM_INFORM.try_wait()) ++n;
        return n;
    }
    static bool exists(const char* name) { return static_cast<bool>(param_search(name)); }

    // The agent writes a parameter through its device function, as
    // SetParameterValues does.
    static void agent_writes(const char* name, int number) {
        std::lock_guard lk(tree_lock);
        // The parameter must exist in the loaded tree, or the test stops here.
        TR_param* p = param_search(name).param;
        ASSERT_NE(p, nullptr);
        char text[256] = "written";
        // Integer, unsigned and boolean parameters get a pointer to number; any other type gets
        // the 256-byte text buffer holding "written".
        void* value = (p->type == 'i' || p->type == 'u' || p->type == 'b') ? static_cast<void*>(&number) : text;
        // Mode 1 is passed with the parent's locate, so the device function knows which instance
        // is written.
        ASSERT_EQ(call_dev_func(p->dev_func, 1, value, p->parent->locate.data()), 0);
    }

    std::array<int, 4> saved_{};
    int saved_try_ = 0;
};

TEST_F(Cli, Commands) {
    // "2" followed by 100 copies of UpTime. The case expects -1 with nothing listed, so a command
    // naming that many parameters is refused whole.
    const std::string hundred = [] {
        std::string s = "2";
        for (int i = 0; i < 100; ++i) s += std::string(" ") + kUpTime;
        return s;
    }();
    // For each command: its text, the expected return value, the names listed as changed, the
    // event codes, the number of SEM_INFORM posts, and an optional extra check.
    const struct {
        std::string text;
        int result;
        std::vector<std::string> listed;
        std::vector<std::string> events;
        int posts;
        std::function<void()> check;
    } cases[] = {
        {"1", 0, {}, {"0 BOOTSTRAP"}, 1, {}},
        {std::string("2 ") + kUpTime, 0, {kUpTime}, {"4 VALUE CHANGE"}, 0, {}},
        // Active notification: val_changed posts once, the command once more.
        {std::string("2 ") + kVersion + "  " + kCode + " " + kUpTime + "\t" + kUpTime, 0, {kVersion, kUpTime},
         {"4 VALUE CHANGE"}, 2, {}},
        {std::string("2 ") + kUpTime + " InternetGatewayDevice.DeviceInfo.Nothing " + kVersion, -1, {kUpTime}, {}, 0, {}},
        {"2", -1, {}, {}, 0, {}},
        {hundred, -1, {}, {}, 0, {}},
        {"3 2 3 0 7", 0, {}, {}, 0,
         [] {
             // Arguments are level, output mode, size and module. Here the level becomes 2, the
             // mode 3 and the module 7.
             EXPECT_EQ(def_level.load(), 2);
             EXPECT_EQ(log_out_mode.load(), 3);
             EXPECT_EQ(log_size.load(), 1 << 20);  // size 0 keeps the limit
             EXPECT_EQ(log_module.load(), 7);
         }},
        {"3 2 3 0", -1, {}, {}, 0, [] { EXPECT_EQ(def_level.load(), 4); }},
        {"4 9", 0, {}, {}, 0, [] { EXPECT_EQ(get_max_try_time(), 9); }},
        {"4", -1, {}, {}, 0, {}},
        {"5 600", 0, {kInterval}, {"4 VALUE CHANGE"}, 0, [] { EXPECT_EQ(get_g_period_iv(), 600); }},
        {"5 ten", -1, {}, {}, 0, [] { EXPECT_NE(get_g_period_iv(), 0); }},
        {"8 1", 0, {kEnable}, {"4 VALUE CHANGE"}, 2, [] { EXPECT_EQ(get_g_period_enable(), 1); }},
        {"8 0", 0, {kEnable}, {"4 VALUE CHANGE"}, 2, [] { EXPECT_EQ(get_g_period_enable(), 0); }},
        {"8 yes", -1, {}, {}, 0, {}},
        {"9 1262304000", 0, {}, {}, 0,
         [] {
             // Setting the periodic time also raises the period-time change flag.
             EXPECT_EQ(get_g_period_time(), 1262304000);
             EXPECT_EQ(get_flag_periodtime_change(), 1);
         }},
        // Past 2038 (and past 32 bits unsigned) the time keeps its value.
        {"9 4294967296", 0, {}, {}, 0, [] { EXPECT_EQ(get_g_period_time(), 4294967296); }},
        {"6 InternetGatewayDevice.LANDevice.1.Host. 3 InternetGatewayDevice.LANDevice. 12", 0, {}, {}, 0,
         [] {
             // Each pair is a path and an instance number. Host.3 is added under LANDevice.1 and
             // instance 12 under LANDevice. The new object's locate holds the instance numbers
             // along its path: 1 then 3, with the rest zero.
             EXPECT_TRUE(exists("InternetGatewayDevice.LANDevice.1.Host.3.IPAddress"));
             EXPECT_TRUE(exists("InternetGatewayDevice.LANDevice.12.Host."));
             EXPECT_EQ(param_search("InternetGatewayDevice.LANDevice.1.Host.3.").obj->locate,
                       (std::array<std::int32_t, 4>{1, 3, 0, 0}));
         }},
        // The first failing pair ends the command; pairs before it stay added.
        {"6 InternetGatewayDevice.LANDevice. 2 InternetGatewayDevice.Nothing. 1 InternetGatewayDevice.LANDevice. 3", -1,
         {}, {}, 0,
         [] {
             // Instance 2 was added before the unknown path failed; instance 3, after it, never
             // was.
             EXPECT_TRUE(exists("InternetGatewayDevice.LANDevice.2."));
             EXPECT_FALSE(exists("InternetGatewayDevice.LANDevice.3."));
         }},
        {"6 InternetGatewayDevice.LANDevice. 1", -1, {}, {}, 0, {}},  // instance 1 exists
        {"6 InternetGatewayDevice.LANDevice. 0", -1, {}, {}, 0, [] { EXPECT_TRUE(exists("InternetGatewayDevice.LANDevice.1.")); }},
        {"6 InternetGatewayDevice.LANDevice", -1, {}, {}, 0, {}},
        {"6 InternetGatewayDevice.LANDevice 4", -1, {}, {}, 0, {}},  // a path ends with "."
        {"7 InternetGatewayDevice.LANDevice.1.", 0, {}, {}, 0,
         [] { EXPECT_FALSE(exists("InternetGatewayDevice.LANDevice.1.")); }},
        {"7 InternetGatewayDevice.LANDevice.", -1, {}, {}, 0, {}},
        {"7 InternetGatewayDevice.DeviceInfo.", -1, {}, {}, 0, {}},
        {"7 InternetGatewayDevice.LANDevice.1", -1, {}, {}, 0, {}},
        {"7 InternetGatewayDevice.LANDevice.9.", -1, {}, {}, 0, {}},
        {"", -1, {}, {}, 0, {}},
        {"0", -1, {}, {}, 0, {}},
        {"42", -1, {}, {}, 0, {}},
    };
    // Each case starts from a fresh tree with the interval at 30, so a refused "5" can be seen to
    // leave a nonzero interval in place.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        load_tree();
        set_g_period_iv(30);
        EXPECT_EQ(command(c.text), c.result);
        EXPECT_EQ(listed(), c.listed);
        EXPECT_EQ(events(), c.events);
        EXPECT_EQ(posts(), c.posts);
        if (c.check) c.check();
        (void)set_logger(4, 1, 1 << 20, 0);
        reset_channel();
    }
    // The log gathers messages across all cases. A refused command logs the wrong-string line, and
    // failed adds and deletes name their path.
    EXPECT_TRUE(logged("Receive wrong MQ string.\n"));
    EXPECT_TRUE(logged("Add object InternetGatewayDevice.Nothing. failed\n"));
    EXPECT_TRUE(logged("Del object InternetGatewayDevice.LANDevice.9. failed\n"));
}

// Instance 10 is added and both Enable parameters get attribute records, then both are reported as
// changed. Deleting instance 1 must drop its pending change and its record, leaving instance 10's
// untouched.
TEST_F(Cli, DeletingAnInstanceDropsItsRecordsAndPendingChanges) {
    const char* enable1 = "InternetGatewayDevice.LANDevice.1.Enable";
    ASSERT_EQ(command("6 InternetGatewayDevice.LANDevice. 10"), 0);
    ASSERT_EQ(edit_attri_conf(cwmp::datamodel::kAttrAdd, cwmp::datamodel::make_attr(enable1, 2, "Subscriber"), 0), 0);
    const char* enable10 = "InternetGatewayDevice.LANDevice.10.Enable";
    ASSERT_EQ(edit_attri_conf(cwmp::datamodel::kAttrAdd, cwmp::datamodel::make_attr(enable10, 2, "Subscriber"), 0), 0);
    ASSERT_EQ(command(std::string("2 ") + enable1 + " " + enable10), 0);

    ASSERT_EQ(command("7 InternetGatewayDevice.LANDevice.1."), 0);
    EXPECT_EQ(listed(), (std::vector<std::string>{enable10}));
    // -2 means enable1 no longer has a record; enable10's 0 shows its record is still there.
    EXPECT_EQ(param_in_attri_conf(enable1), -2);
    EXPECT_EQ(param_in_attri_conf(enable10), 0);
}

// Two agent writes leave two notes. The router's matching announcements consume them without
// listing anything, while the interval command still stores 600.
TEST_F(Cli, TheRoutersEchoOfTheAgentsOwnWriteIsNotReported) {
    agent_writes(kInterval, 600);
    agent_writes(kUpTime, 5);
    EXPECT_EQ(cwmp::state::own_write_count(), 2u);

    // The router announces both; the setting still takes effect.
    ASSERT_EQ(command("5 600"), 0);
    ASSERT_EQ(command(std::string("2 ") + kUpTime), 0);
    EXPECT_EQ(get_g_period_iv(), 600);
    EXPECT_TRUE(listed().empty());
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(cwmp::state::own_write_count(), 0u);

    // A later announcement is a change made elsewhere.
    ASSERT_EQ(command("5 600"), 0);
    // With the notes used up, the same announcement now counts as a real change.
    EXPECT_EQ(listed(), (std::vector<std::string>{kInterval}));
}

// Both writes are noted for the interval, but FAKE_INT_READ makes the device read back 900. That
// value matches neither write, so the announcement is reported.
TEST_F(Cli, AChangeElsewhereAfterTheAgentsWriteIsReported) {
    agent_writes(kInterval, 600);
    agent_writes(kInterval, 700);
    // The device now holds a value the agent did not write.
    set_env("FAKE_INT_READ", "900");
    ASSERT_EQ(command(std::string("2 ") + kInterval), 0);
    EXPECT_EQ(listed(), (std::vector<std::string>{kInterval}));
    // The note is gone with it: the next announcement is reported as well.
    EXPECT_EQ(cwmp::state::own_write_count(), 0u);
}

// Two writes of the same value cover exactly two echoes. The third "8 1" is reported, and its two
// posts come from the notification-2 change plus the command itself.
TEST_F(Cli, EachOwnWriteCoversOneEchoUntilTheNextAcceptedInform) {
    agent_writes(kEnable, 1);
    agent_writes(kEnable, 1);
    ASSERT_EQ(command("8 1"), 0);
    ASSERT_EQ(command("8 1"), 0);
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(posts(), 0);
    ASSERT_EQ(command("8 1"), 0);
    EXPECT_EQ(listed(), (std::vector<std::string>{kEnable}));
    EXPECT_EQ(posts(), 2);
    reset_channel();

    // Another instance of the same function is another parameter.
    agent_writes("InternetGatewayDevice.LANDevice.1.Enable", 1);
    // LANDevice.1's note does not cover LANDevice.2.Enable, even though both parameters share one
    // device function.
    ASSERT_EQ(command("6 InternetGatewayDevice.LANDevice. 2"), 0);
    ASSERT_EQ(command("2 InternetGatewayDevice.LANDevice.2.Enable"), 0);
    EXPECT_EQ(listed(), (std::vector<std::string>{"InternetGatewayDevice.LANDevice.2.Enable"}));

    // An accepted Inform ends the notes of the session before it.
    agent_writes(kTime, 0);
    // One note is left from the LANDevice.1 write whose echo never came, and one from the kTime
    // write. flush_changed_param_list then clears both.
    EXPECT_EQ(cwmp::state::own_write_count(), 2u);
    EXPECT_EQ(flush_changed_param_list(), 0);
    EXPECT_EQ(cwmp::state::own_write_count(), 0u);
}

}  // namespace

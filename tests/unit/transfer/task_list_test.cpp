// The task list on a temporary root with the recording fake plug-in:
// placement, the task file, the end-of-session walk (with its attribute step)
// and the start-up walk, judged by the device calls, the file's bytes, the
// queue and the events left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../datamodel/datamodel_fixture.h"
#include "base/text.h"
#include "datamodel/param_attri.h"
#include "rpc/device_tasks.h"
#include "session/handler.h"
#include "state/changed_params.h"
#include "state/cpe_task_list.h"
#include "state/dl_conf.h"
#include "state/event_list.h"
#include "state/task_file.h"
#include "transfer/task_runner.h"

namespace {

using cwmp::state::TaskKind;
namespace tf = cwmp::state::task_file;

const std::string kManufacturer = "InternetGatewayDevice.DeviceInfo.Manufacturer";

// Fixture for the task-list tests. Each test starts from the data-model fixture trees and an
// initialised, backed-up attribute store. The device operation names point at the fake plug-in, so
// its journal records every device call. The queue, events and flags are emptied before the test
// body runs.
class TaskListTest : public dmtest::DataModelTest {
protected:
    // The base SetUp runs first because conf_ and the fixture trees come from it. If attribute
    // init or its backup fails, the ASSERTs stop the test before any task code runs.
    void SetUp() override {
        DataModelTest::SetUp();
        load_fixture_trees();
        task_conf_path = conf_ + "tasklist_conf.conf";
        fr_conf_path = conf_ + "fr.conf";
        dl_conf_path = conf_ + "dl.conf";
        agent_conf_path = conf_ + "agent.conf";
        // These three names are the exact journal lines that device_calls() keeps, so they must
        // stay in step with the filter there.
        cwmp::text::copy(dev_reboot_func, "fake_reboot");
        cwmp::text::copy(dev_factoryreset_func, "fake_factory_reset");
        cwmp::text::copy(dev_diagnostic_func, "fake_diagnostic");
        ASSERT_EQ(init_attr(), 0);
        ASSERT_TRUE(cwmp::datamodel::backup_attri_conf());
        // reset_state() also runs here, so every test body starts with an empty queue and no
        // journal.
        reset_state();
    }
    // The transfer handlers are cleared after each test. The drop cases of EndOfSessionWalk and
    // StartUpWalk expect no handler to be installed.
    void TearDown() override {
        reset_state();
        cwmp::transfer::set_transfer_task_handlers({});
        DataModelTest::TearDown();
    }
    // Used between table cases as well, so one case's queue, events, at-once flag or journal lines
    // never reach the next case. The remove results are ignored because the files may not exist
    // yet.
    void reset_state() {
        (void)init_task_list();
        (void)init_request();
        cwmp::state::clear_events();
        cwmp::state::clear_changed_params();
        download_at_once_flag = 0;
        (void)cwmp::file::remove(conf_ + "fake_calls");
        (void)cwmp::file::remove(root_dir_ + "/fake_journal.txt");
    }

    // The device operations called so far, in order.
    std::vector<std::string> device_calls() const {
        // Splits the journal at newlines and keeps only the three fake operation names, in journal
        // order. For example, the journal "fake_reboot\nx\nfake_diagnostic" gives {"fake_reboot",
        // "fake_diagnostic"}.
        std::vector<std::string> out;
        const std::string text = journal();
        std::string_view rest = text;
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            const std::string_view line = rest.substr(0, nl);
            if (line == "fake_reboot" || line == "fake_factory_reset" || line == "fake_diagnostic")
                out.emplace_back(line);
            // A last line without a newline is still taken, because substr with npos returns the
            // rest; the loop then stops.
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        return out;
    }
    static std::vector<std::string> queued() {
        std::vector<std::string> out;
        // Names in queue order from the front, which is the order the walks take them.
        for (const TR_task& t : cpe_task_list_head) out.emplace_back(t.task_name);
        return out;
    }
    static std::vector<std::string> event_codes() {
        std::vector<std::string> out;
        for (const event_node& e : cwmp::state::snapshot_events()) out.emplace_back(e.event_code);
        return out;
    }
    // The optional returned by task_kind is dereferenced without a check, so only known names may
    // be passed. The result feeds tf::encode to build expected file bytes.
    static std::vector<TaskKind> kinds(const std::vector<std::string>& names) {
        std::vector<TaskKind> out;
        for (const std::string& n : names) out.push_back(*cwmp::state::task_kind(n));
        return out;
    }
    std::optional<std::string> task_file() const { return cwmp::file::read_all(task_conf_path); }
    // Returns the first byte of the factory-reset flag file, or '\0' when the file is missing or
    // empty. EndOfSessionWalk seeds it with "0\n", so '0' or '1' is expected there.
    char fr_flag() const {
        const auto text = cwmp::file::read_all(fr_conf_path);
        return text && !text->empty() ? text->front() : '\0';
    }
    void write_task_file(const std::string& bytes) const {
        ASSERT_TRUE(cwmp::file::write_atomic(task_conf_path, bytes));
    }
    // A deferred trf_download gets an empty TR_download, because PlacementByKind shows that a
    // deferred download without arguments is refused. Every other task gets default parameters. A
    // failing ASSERT here ends only this helper, not the calling test.
    void queue(const std::vector<std::string>& names) {
        for (const std::string& n : names) {
            cwmp::state::TaskParams params;
            if (n == "trf_download" && download_at_once_flag == 0) params = TR_download{};
            ASSERT_EQ(add_task_list(n.c_str(), std::move(params)), 0) << n;
        }
    }
    // Encodes the records and writes them either to the attribute file or to its start-up copy.
    void write_attributes(const std::vector<TR_param_attr>& records, bool start_up_copy) const {
        const std::string bytes = cwmp::datamodel::encode_attr_file(records);
        ASSERT_TRUE(cwmp::file::write_atomic(start_up_copy ? cwmp::datamodel::attri_copy_path() : attri_conf_path,
                                             bytes));
    }
};

// One add_task_list request in a PlacementByKind case. The defaults describe a deferred request
// that carries its arguments and is expected to return 0.
struct Add {
    std::string name;
    bool at_once = false;    // download_at_once_flag when it is queued
    bool record = true;      // a deferred download carries its arguments
    int result = 0;
};

// Each case starts from an empty queue, adds its requests in order and compares the resulting
// queue. Between them, the cases show these placements: dev_reboot last, an upload at the front,
// an at-once download right behind the upload (or at the front), a duplicate kind accepted but
// queued once, and an unknown kind refused with -1.
TEST_F(TaskListTest, PlacementByKind) {
    struct Case {
        const char* what;
        std::vector<Add> adds;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"the reboot goes last, the rest in request order",
         {{"dev_reboot"}, {"trf_download"}, {"factory_reset"}},
         {"trf_download", "factory_reset", "dev_reboot"}},
        {"diagnostics and factory reset keep their order before the reboot",
         {{"dev_reboot"}, {"factory_reset"}, {"dev_diagnostic"}},
         {"factory_reset", "dev_diagnostic", "dev_reboot"}},
        {"one task per kind; the second request still succeeds",
         {{"trf_download"}, {"trf_download"}, {"dev_reboot"}, {"dev_reboot"}},
         {"trf_download", "dev_reboot"}},
        {"an upload goes to the front",
         {{"trf_download"}, {"dev_reboot"}, {"trf_upload"}},
         {"trf_upload", "trf_download", "dev_reboot"}},
        {"a fetched download goes right behind the upload",
         {{"dev_diagnostic"}, {"trf_upload"}, {"trf_download", true}},
         {"trf_upload", "trf_download", "dev_diagnostic"}},
        {"a fetched download without upload goes to the front",
         {{"dev_reboot"}, {"dev_diagnostic"}, {"trf_download", true}},
         {"trf_download", "dev_diagnostic", "dev_reboot"}},
        {"an unknown kind is refused", {{"dev_format", false, true, -1}, {"dev_reboot"}}, {"dev_reboot"}},
        {"a deferred download without its arguments is refused",
         {{"trf_download", false, false, -1}},
         {}},
    };
    for (const Case& c : cases) {
        reset_state();
        for (const Add& a : c.adds) {
            // Placement of trf_download depends on the flag at the moment it is queued, so the
            // flag is set per request rather than per case.
            download_at_once_flag = a.at_once ? 1 : 0;
            cwmp::state::TaskParams params;
            // Only a deferred download with record set gets arguments. An at-once download is
            // queued with empty parameters and is still accepted.
            if (a.name == "trf_download" && !a.at_once && a.record) params = TR_download{};
            EXPECT_EQ(add_task_list(a.name.c_str(), std::move(params)), a.result) << c.what << ": " << a.name;
        }
        // Example trace of "a fetched download goes right behind the upload": [dev_diagnostic],
        // then the upload goes in front to give [trf_upload, dev_diagnostic], then the at-once
        // download goes behind the upload to give [trf_upload, trf_download, dev_diagnostic].
        EXPECT_EQ(queued(), c.order) << c.what;
    }
}

TEST_F(TaskListTest, DeferredDownloadKeepsItsArgumentsInTheStore) {
    TR_download dl;
    cwmp::text::copy(dl.command_key, "dl-key");
    cwmp::text::copy(dl.url, "http://files.example/fw.img");
    dl.file_size = 123456;
    ASSERT_EQ(add_task_list("trf_download", dl), 0);
    // flag_dl_conf returning 0 shows the add already wrote the download record to dl.conf.
    EXPECT_EQ(flag_dl_conf(dl_conf_path), 0);
    TR_download back;
    EXPECT_EQ(read_dl_conf(dl_conf_path, back), 0);
    EXPECT_EQ(cwmp::text::view(back.command_key), "dl-key");
    EXPECT_EQ(cwmp::text::view(back.url), "http://files.example/fw.img");
    EXPECT_EQ(back.file_size, 123456u);
    // A second check after read_dl_conf shows that reading does not consume the record.
    EXPECT_EQ(flag_dl_conf(dl_conf_path), 0);  // kept until the outcome replaces it
    ASSERT_EQ(queued().size(), 1u);
    // The queued entry also keeps its TR_download in the parameter variant.
    EXPECT_NE(std::get_if<TR_download>(&cpe_task_list_head.front().func_param_struct), nullptr);
}

TEST_F(TaskListTest, WritingTheFileEmptiesTheQueue) {
    queue({"dev_reboot", "factory_reset"});
    // The queue is written in queue order and emptied. The reboot was placed last, so the expected
    // file lists factory_reset before dev_reboot.
    ASSERT_EQ(write_task_to_file(), 0);
    EXPECT_TRUE(cpe_task_list_head.empty());
    EXPECT_EQ(task_file(), tf::encode(kinds({"factory_reset", "dev_reboot"})));

    // Nothing queued: a zero-length file, never a count of 0.
    EXPECT_EQ(write_task_to_file(), -1);
    // The -1 call still truncated the file to zero length.
    EXPECT_EQ(task_file(), "");

    // No temporary file is left beside it.
    for (const auto& e : std::filesystem::directory_iterator(conf_))
        EXPECT_EQ(e.path().filename().string().find("tasklist_conf.conf.tmp"), std::string::npos) << e.path();
}

TEST_F(TaskListTest, ReadingTheFile) {
    // The reboot encoding serves as a template. Its bytes after the four-byte count form one valid
    // record, which the negative-count, cut-short and unknown-kind cases reuse.
    const std::string reboot = tf::encode(kinds({"dev_reboot"}));
    struct Case {
        const char* what;
        std::optional<std::string> file;  // nullopt: missing
        int result;
        std::vector<std::string> queue;
        std::string file_after;
    };
    const Case cases[] = {
        {"missing: created empty", std::nullopt, 2, {}, ""},
        {"empty", std::string(), 2, {}, ""},
        {"count 0: emptied", std::string("\0\0\0\0", 4), 2, {}, ""},
        {"negative count: emptied", std::string("\xff\xff\xff\xfe", 4) + reboot.substr(4), 2, {}, ""},
        {"tasks in file order", tf::encode(kinds({"factory_reset", "dev_diagnostic", "dev_reboot"})), 0,
         {"factory_reset", "dev_diagnostic", "dev_reboot"},
         tf::encode(kinds({"factory_reset", "dev_diagnostic", "dev_reboot"}))},
        {"a record cut short: emptied", reboot.substr(0, reboot.size() - 1), -1, {}, ""},
        {"an unknown kind: emptied", std::string("\0\0\0\2", 4) + reboot.substr(4) + "dev_format" +
                                         std::string(258, '\0'),
         -1, {}, ""},
    };
    for (const Case& c : cases) {
        reset_state();
        // A dev_diagnostic is queued before each read, so a successful read can be seen to replace
        // it.
        queue({"dev_diagnostic"});  // what a read replaces
        if (c.file)
            write_task_file(*c.file);
        else
            ASSERT_TRUE(cwmp::file::remove(task_conf_path));
        // Across the cases, the result is 2 for a missing, empty, zero-count or negative-count
        // file, 0 for a good file and -1 for a damaged one. The file is left empty in every case
        // except the good one, which stays byte-for-byte the same.
        EXPECT_EQ(read_task_from_file(), c.result) << c.what;
        // For result 2 the queue is not checked, so these cases do not fix whether the earlier
        // dev_diagnostic survives.
        if (c.result != 2) {
            EXPECT_EQ(queued(), c.queue) << c.what;
        }
        EXPECT_EQ(task_file(), c.file_after) << c.what;
    }
}

// Each case sets FAKE_RESULT_<function> to make that fake call return the given value, then checks
// the device calls, the queue left over, the task file, the events and the factory-reset flag. For
// example, in the factory-reset case the factory reset runs, the flag turns '1', the diagnostic
// and reboot behind it go to the file, and the reboot is called.
TEST_F(TaskListTest, EndOfSessionWalk) {
    struct Case {
        const char* what;
        std::vector<std::string> queue;
        std::vector<std::pair<const char*, const char*>> env;
        std::vector<std::string> calls;
        std::vector<std::string> left;          // still queued
        std::optional<std::string> file;        // nullopt: not written
        std::vector<std::string> events;
        bool fr_flag = false;
    };
    const Case cases[] = {
        {"a reboot writes what is queued behind it (nothing) and reboots", {"dev_reboot"}, {}, {"fake_reboot"}, {},
         "", {}},
        {"a factory reset sets the flag, keeps the rest in the file and reboots",
         {"factory_reset", "dev_diagnostic", "dev_reboot"}, {}, {"fake_factory_reset", "fake_reboot"}, {},
         tf::encode(kinds({"dev_diagnostic", "dev_reboot"})), {}, true},
        {"a diagnostic that ran ends the walk; the reboot waits for the next session",
         {"dev_diagnostic", "dev_reboot"}, {}, {"fake_diagnostic"}, {"dev_reboot"}, std::nullopt,
         {"8 DIAGNOSTICS COMPLETE"}},
        {"a failed diagnostic still reports, and the walk goes on",
         {"dev_diagnostic", "dev_reboot"}, {{"FAKE_RESULT_fake_diagnostic", "-1"}},
         {"fake_diagnostic", "fake_reboot"}, {}, "", {"8 DIAGNOSTICS COMPLETE"}},
        {"a factory reset whose reboot fails leaves the rest to the file",
         {"factory_reset", "dev_reboot"}, {{"FAKE_RESULT_fake_reboot", "-1"}},
         {"fake_factory_reset", "fake_reboot"}, {}, tf::encode(kinds({"dev_reboot"})), {}, true},
        {"transfer tasks without their handlers are dropped", {"trf_upload", "trf_download", "dev_reboot"}, {},
         {"fake_reboot"}, {}, "", {}},
    };
    for (const Case& c : cases) {
        reset_state();
        ASSERT_TRUE(cwmp::file::write_atomic(fr_conf_path, std::string("0\n")));
        // The task file is removed first, so nullopt can tell "never written" apart from "written
        // empty".
        ASSERT_TRUE(cwmp::file::remove(task_conf_path));
        for (const auto& [name, value] : c.env) set_env(name, value);
        queue(c.queue);
        EXPECT_EQ(exec_task(), 0) << c.what;
        EXPECT_EQ(device_calls(), c.calls) << c.what;
        EXPECT_EQ(queued(), c.left) << c.what;
        EXPECT_EQ(task_file(), c.file) << c.what;
        EXPECT_EQ(event_codes(), c.events) << c.what;
        EXPECT_EQ(fr_flag(), c.fr_flag ? '1' : '0') << c.what;
        // The variables are unset after each case, so the next case gets the fake's default
        // results.
        for (const auto& [name, value] : c.env) ::unsetenv(name);
    }
}

TEST_F(TaskListTest, EndOfSessionWalkWithNothingQueued) {
    // With nothing queued the walk returns 1 and touches no device.
    EXPECT_EQ(exec_task(), 1);
    EXPECT_EQ(device_calls(), std::vector<std::string>{});
}

TEST_F(TaskListTest, WalkWithoutTheRebootFunction) {
    // A reboot function name that cannot be found: the walk still returns 0 and logs the name.
    cwmp::text::copy(dev_reboot_func, "no_such_function");
    queue({"factory_reset", "dev_reboot"});
    EXPECT_EQ(exec_task(), 0);
    // The factory reset happened; neither reboot could, and the file holds
    // what was behind the factory reset.
    EXPECT_EQ(device_calls(), std::vector<std::string>{"fake_factory_reset"});
    EXPECT_EQ(task_file(), tf::encode(kinds({"dev_reboot"})));
    // Either a whole logged line or any substring of the log counts as the name being logged.
    EXPECT_TRUE(logged("no_such_function") || log().find("no_such_function") != std::string::npos) << log();
}

TEST_F(TaskListTest, TransferHandlersGetTheirTasks) {
    std::vector<std::string> seen;
    // Handlers are matched by position: the first gets the upload and the second the download. A
    // "+args" suffix shows that the task reached its handler with its arguments still in the
    // variant.
    cwmp::transfer::set_transfer_task_handlers({
        [&](TR_task&& t) {
            seen.push_back(std::string(t.task_name) + (std::get_if<TR_upload>(&t.func_param_struct) ? "+args" : ""));
            return -1;  // an upload's result does not end the walk
        },
        [&](TR_task&& t) {
            seen.push_back(std::string(t.task_name) + (std::get_if<TR_download>(&t.func_param_struct) ? "+args" : ""));
            return 0;  // the device is being rebooted
        },
        {},
    });
    // The upload is added directly with a TR_upload, because queue() would give it no arguments.
    ASSERT_EQ(add_task_list("trf_upload", TR_upload{}), 0);
    queue({"trf_download", "dev_reboot"});
    EXPECT_EQ(exec_task(), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"trf_upload+args", "trf_download+args"}));
    // The download handler's 0 ended the walk, so dev_reboot stays queued and no device call
    // happens.
    EXPECT_EQ(queued(), std::vector<std::string>{"dev_reboot"});
    EXPECT_EQ(device_calls(), std::vector<std::string>{});
}

TEST_F(TaskListTest, DeviceRequestsOfTheMethodsBecomeTasks) {
    // After install_task_list, device-task requests from the RPC layer land in the task list. The
    // duplicate reboot is accepted but queued once, and stays last.
    cwmp::transfer::install_task_list();
    EXPECT_TRUE(cwmp::rpc::queue_device_task(cwmp::rpc::DeviceTask::Reboot));
    EXPECT_TRUE(cwmp::rpc::queue_device_task(cwmp::rpc::DeviceTask::Diagnostics));
    EXPECT_TRUE(cwmp::rpc::queue_device_task(cwmp::rpc::DeviceTask::Reboot));
    EXPECT_EQ(queued(), (std::vector<std::string>{"dev_diagnostic", "dev_reboot"}));
    // The sink and the end-of-session work are cleared here, so later tests do not run through
    // them.
    cwmp::rpc::set_device_task_sink({});
    cwmp::session::set_end_of_session_work({});
}

TEST_F(TaskListTest, AttributeStepKeepsTheRecordsAndReportsNoChange) {
    // Setting an attribute does not change the value: nothing is reported,
    // neither for a new record nor for a changed one; the start-up copy
    // follows the file so that a lost file is restored with the ACS's
    // attributes.
    for (const int noti : {1, 2}) {
        // Only the notification value differs between the two rounds. With nothing queued,
        // exec_task returns 1 after the attribute step.
        write_attributes({cwmp::datamodel::make_attr(kManufacturer, noti, "Subscriber")}, false);
        EXPECT_EQ(exec_task(), 1);
        EXPECT_EQ(event_codes(), std::vector<std::string>{}) << noti;
        EXPECT_TRUE(cwmp::state::snapshot_changed_params().empty()) << noti;
        EXPECT_EQ(cwmp::file::read_all(cwmp::datamodel::attri_copy_path()), cwmp::file::read_all(attri_conf_path));
    }
}

TEST_F(TaskListTest, TasksRunWhenTheAttributeStepFails) {
    // An attribute file that cannot be read counts as no records.
    reset_state();
    // Four bytes that do not form a complete attribute file. The read failure is logged and the
    // queued reboot still runs.
    ASSERT_TRUE(cwmp::file::write_atomic(attri_conf_path, std::string("\0\0\0\5", 4)));
    queue({"dev_reboot"});
    EXPECT_EQ(exec_task(), 0);
    EXPECT_TRUE(logged("Can not read the attri config file\n")) << log();
    EXPECT_EQ(device_calls(), std::vector<std::string>{"fake_reboot"});
}

// init_unfinished_task reads the task file. It returns 2 for a zero count or an empty file, and 0
// otherwise. A reboot at the front counts as already done: it is dropped and the rest is written
// back. An upload without arguments and a download without a handler are dropped too. A diagnostic
// runs and the walk continues past it, and a factory reset runs and then reboots.
TEST_F(TaskListTest, StartUpWalk) {
    struct Case {
        const char* what;
        std::optional<std::vector<std::string>> file;  // nullopt: a count of 0
        std::vector<std::pair<const char*, const char*>> env;
        int result;
        std::vector<std::string> calls;
        std::vector<std::string> left;
        std::vector<std::string> file_after;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"a count of 0 is an empty file", std::nullopt, {}, 2, {}, {}, {}, {}},
        {"an empty file", std::vector<std::string>{}, {}, 2, {}, {}, {}, {}},
        {"a reboot already happened: dropped, the file emptied", std::vector<std::string>{"dev_reboot"}, {}, 0, {},
         {}, {}, {}},
        {"a reboot in front: the rest goes back to the file for the next start",
         std::vector<std::string>{"dev_reboot", "dev_diagnostic", "factory_reset"}, {}, 0, {}, {},
         {"dev_diagnostic", "factory_reset"}, {}},
        {"an upload lost its arguments: dropped the same way",
         std::vector<std::string>{"trf_upload", "factory_reset"}, {}, 0, {}, {}, {"factory_reset"}, {}},
        {"a diagnostic runs; the factory reset behind it waits for the first session",
         std::vector<std::string>{"dev_diagnostic", "factory_reset"}, {}, 0, {"fake_diagnostic"}, {"factory_reset"},
         {"factory_reset"}, {"8 DIAGNOSTICS COMPLETE"}},
        {"a diagnostic runs; the reboot behind it already happened",
         std::vector<std::string>{"dev_diagnostic", "dev_reboot"}, {}, 0, {"fake_diagnostic"}, {}, {},
         {"8 DIAGNOSTICS COMPLETE"}},
        {"a factory reset runs and reboots; the diagnostic waits in the file",
         std::vector<std::string>{"factory_reset", "dev_diagnostic"}, {}, 0,
         {"fake_factory_reset", "fake_reboot"}, {}, {"dev_diagnostic"}, {}},
        {"a failed diagnostic: the walk goes on",
         std::vector<std::string>{"dev_diagnostic", "factory_reset"}, {{"FAKE_RESULT_fake_diagnostic", "-1"}}, 0,
         {"fake_diagnostic", "fake_factory_reset", "fake_reboot"}, {}, {}, {"8 DIAGNOSTICS COMPLETE"}},
        {"a download without its handler is dropped; the walk goes on",
         std::vector<std::string>{"trf_download", "dev_reboot"}, {}, 0, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        reset_state();
        for (const auto& [name, value] : c.env) set_env(name, value);
        // nullopt writes an explicit four-byte zero count instead of encoding an empty list.
        write_task_file(c.file ? tf::encode(kinds(*c.file)) : std::string("\0\0\0\0", 4));
        EXPECT_EQ(init_unfinished_task(), c.result) << c.what;
        EXPECT_EQ(device_calls(), c.calls) << c.what;
        EXPECT_EQ(queued(), c.left) << c.what;
        // An empty file_after is compared through tf::encode as well.
        EXPECT_EQ(task_file(), tf::encode(kinds(c.file_after))) << c.what;
        EXPECT_EQ(event_codes(), c.events) << c.what;
        for (const auto& [name, value] : c.env) ::unsetenv(name);
    }
    // A damaged file stops the start-up and is emptied for the next one.
    reset_state();
    // A count of one followed by a record named dev_format and 258 zero bytes, a kind the reader
    // does not know.
    write_task_file(std::string("\0\0\0\1", 4) + "dev_format" + std::string(258, '\0'));
    EXPECT_EQ(init_unfinished_task(), -1);
    EXPECT_EQ(task_file(), "");
}

}  // namespace

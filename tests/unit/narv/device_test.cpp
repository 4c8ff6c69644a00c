// The router's own operations: boot detection, reboot, factory reset,
// images, flash writers and upload contents.
#include "narv_fixture.h"

namespace narv_test {
namespace {

// Opens the store, reads the 4-byte restart flag and closes it again. v starts at -1, so if the
// read stores nothing the caller sees -1 rather than a plausible 0 or 1.
std::int32_t restart_flag() {
    vexta_handle* h = open_vexta(0, 0);
    std::int32_t v = -1;
    read_vexta(h, cwmp::store::kRestartFlag.id, &v, 4, 1);
    close_vexta(h);
    return v;
}

// Thin wrappers that look up a plug-in function by name through fn and hand it a buffer with an
// explicit length.
class NarvDevice : public Narv {
protected:
    // Tests call init several times in one root. Whether a call counts as a boot or an agent
    // restart depends on the /run/narv/booted marker, not on the process.
    int init() { return fn<VoidFn>("init_vexta")(); }
    int parse(const std::string& file, int kind) {
        // The length is passed explicitly, so a file may hold NUL bytes. kind is the expected
        // file: 0 firmware, 1 web content, 2 configuration. The tests expect the detected type 1,
        // 2 or 3 back, or 0 for a rejected file.
        return fn<ParseFn>("narv_parse_image")(file.data(), static_cast<int>(file.size()), kind);
    }
    // f names the writer, for example narv_flash_image, narv_write_web or narv_write_config.
    int write(const char* f, const std::string& file) {
        return fn<WriteFn>(f)(file.data(), static_cast<int>(file.size()));
    }
    std::string software_version() { return read_text("igd_di_SoftwareVersion").second; }
    // The buffer holds size plus 16 bytes, all 'Z'. After a successful call, buf[size] must still
    // be 'Z', which shows the plug-in kept within size. For the default of 10240 the buffer is
    // 10256 bytes. The text ends at the first NUL. A nonzero result becomes "<failed>", which
    // tests compare against.
    std::string config(int size = 10240) {
        std::vector<char> buf(static_cast<std::size_t>(size) + 16, 'Z');
        if (fn<ContentFn>("narv_get_config")(buf.data(), size) != 0) return "<failed>";
        EXPECT_EQ(buf[static_cast<std::size_t>(size)], 'Z');
        return buf.data();
    }
};

// The first init on a fresh root is a boot: it creates the marker and the flag is 0. The second
// finds the marker and counts as a restart, setting the flag to 1. narv_reboot under
// NARV_REBOOT=none only removes the marker, so the third init is a boot again.
TEST_F(NarvDevice, TheBootMarkerTellsABootFromAnAgentRestart) {
    // The store is probed before init, so the flag checks are skipped when the store holds
    // nothing.
    const bool store = store_keeps_values();
    ASSERT_EQ(init(), 0);
    EXPECT_TRUE(std::filesystem::exists(path("/run/narv/booted")));
    if (store) {
        EXPECT_EQ(restart_flag(), 0);
    }
    ASSERT_EQ(init(), 0);  // the agent restarted on a running router
    if (store) {
        EXPECT_EQ(restart_flag(), 1);
    }
    EXPECT_EQ(fn<VoidFn>("narv_reboot")(), 0);  // NARV_REBOOT=none: marker removed, no restart
    EXPECT_FALSE(std::filesystem::exists(path("/run/narv/booted")));
    ASSERT_EQ(init(), 0);
    if (store) {
        EXPECT_EQ(restart_flag(), 0);
    }
    // Each init_vexta journal line is reduced to its value= tail, so the three calls must appear
    // in order as boot, restart, boot.
    const auto lines = journal();
    std::vector<std::string> inits;
    for (const auto& l : lines)
        if (l.starts_with("init_vexta")) inits.push_back(l.substr(l.find("value=")));
    EXPECT_EQ(inits, (std::vector<std::string>{"value=boot", "value=restart", "value=boot"}));
}

TEST_F(NarvDevice, RebootEndsTheProcessWithTheDocumentedStatus) {
    ASSERT_EQ(init(), 0);
    setenv("NARV_REBOOT", "exit", 1);
    // EXPECT_EXIT runs the call in a child process, so only the child ends with status 75.
    EXPECT_EXIT(fn<VoidFn>("narv_reboot")(), ::testing::ExitedWithCode(75), "");
    // This is set back to none so later calls in this process cannot end it. The marker check
    // still sees what the child left, because both share the file system.
    setenv("NARV_REBOOT", "none", 1);
    EXPECT_FALSE(std::filesystem::exists(path("/run/narv/booted")));
}

TEST_F(NarvDevice, FactoryResetRestoresDefaultsButKeepsIdentityAndFirmware) {
    // The serial is present only for the first init and unset before the reset. Reading SIM-7
    // afterwards therefore shows the reset keeps the stored identity rather than reading the
    // environment again.
    setenv("NARV_SERIAL", "SIM-7", 1);
    ASSERT_EQ(init(), 0);
    unsetenv("NARV_SERIAL");
    EXPECT_EQ(fn<VoidFn>("narv_first_install")(), 0);
    // narv_first_install answers 0 only once and 1 afterwards, until a factory reset makes it 0
    // again at the end of this test.
    EXPECT_EQ(fn<VoidFn>("narv_first_install")(), 1);
    ASSERT_EQ(write_text("igd_wlan_SSID", "Changed", {1, 1, 0, 0}), 0);
    // The software version is edited by hand so the test can check that the reset keeps firmware
    // state.
    edit_state({{"InternetGatewayDevice.DeviceInfo.SoftwareVersion", "1.2.0"}});
    int n = 0;
    Locate wan{1, 0, 0, 0};
    // Operation 0 adds a connection below WAN device 1; after the reset the count must be back to
    // 1.
    ASSERT_EQ(fn<ObjFn>("igd_wcd_obj")(0, &n, wan.data()), 0);

    ASSERT_EQ(fn<VoidFn>("narv_factory_reset")(), 0);
    EXPECT_EQ(read_text("igd_wlan_SSID", {1, 1, 0, 0}).second, "Tolvaneer");
    EXPECT_EQ(read_int("igd_wan_WANConnectionNumberOfEntries", wan).second, 1);
    EXPECT_EQ(read_text("igd_di_SerialNumber").second, "SIM-7");
    EXPECT_EQ(software_version(), "1.2.0");
    EXPECT_FALSE(std::filesystem::exists(path("/run/narv/booted")));
    EXPECT_EQ(fn<VoidFn>("narv_first_install")(), 0);  // a reset router starts as new
}

TEST_F(NarvDevice, ParseAcceptsOnlyImagesOfTheExpectedKind) {
    const std::string fw = make_image(1, "2.0.0", std::string(1000, 'f'));
    const std::string web = make_image(2, "web-3", "<html></html>");
    // Flips the low bit of one byte. In make_image's layout, offset 2 lies in the magic, 9 in the
    // reserved bytes and 60 in the payload, which breaks the CRC.
    auto corrupt = [](std::string s, std::size_t at) {
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    std::string no_terminator = fw;
    // Bytes 12..43 are the 32-byte version field. Filling them all leaves the version without a
    // NUL terminator.
    for (std::size_t i = 12; i < 44; ++i) no_terminator[i] = 'v';
    const std::string config = "#NARVCFG1\nInternetGatewayDevice.Time.NTPServer1=ntp.example.org\n";
    struct Case {
        std::string file;
        int kind;
        int type;
        const char* what;
    };
    // Further offsets used below: fw.substr(0, 51) is one byte short of the 52-byte header. Kind 7
    // is outside 0..2.
    const Case cases[] = {
        {fw, 0, 1, "firmware"},
        {web, 1, 2, "web content"},
        {config, 2, 3, "configuration"},
        {"#NARVCFG1\n", 2, 3, "empty configuration"},
        {fw, 1, 0, "firmware offered as web content"},
        {web, 0, 0, "web content offered as firmware"},
        {fw, 2, 0, "firmware offered as configuration"},
        {config, 0, 0, "configuration offered as firmware"},
        {corrupt(fw, 60), 0, 0, "payload changed"},
        {corrupt(fw, 2), 0, 0, "bad magic"},
        {corrupt(fw, 9), 0, 0, "reserved byte set"},
        {fw.substr(0, fw.size() - 1), 0, 0, "truncated"},
        {fw + "x", 0, 0, "trailing byte"},
        {fw.substr(0, 51), 0, 0, "shorter than the header"},
        {make_image(3, "1", "x"), 0, 0, "unknown kind"},
        {make_image(1, "", "x"), 0, 0, "empty version"},
        {make_image(1, "a b", "x"), 0, 0, "blank in version"},
        {no_terminator, 0, 0, "version fills its field"},
        {"#NARVCFG2\n", 2, 0, "other magic"},
        {"#NARVCFG1\nInternetGatewayDevice.Time.Bogus=1\n", 2, 0, "unknown parameter"},
        {"#NARVCFG1\nInternetGatewayDevice.DeviceInfo.SoftwareVersion=9\n", 2, 0, "read-only parameter"},
        {"#NARVCFG1\nInternetGatewayDevice.ManagementServer.Password=x\n", 2, 0, "store secret"},
        {"#NARVCFG1\nInternetGatewayDevice.LANDevice.1.WLANConfiguration.1.Channel=500\n", 2, 0, "bad value"},
        {"#NARVCFG1\nno equals sign\n", 2, 0, "malformed line"},
        {"#NARVCFG1\n[InternetGatewayDevice.Time.]\nNTPServer2=ntp.example.org\n", 2, 3, "section"},
        {"#NARVCFG1\n[InternetGatewayDevice.Time]\nNTPServer2=x\n", 2, 0, "section without dot"},
        {"#NARVCFG1\n[InternetGatewayDevice.Time.]\nBogus=x\n", 2, 0, "unknown name in section"},
        {fw, 7, 0, "unknown file kind"},
        {"", 0, 0, "empty file"},
    };
    // Each case carries its own label, so a failure names the case that broke.
    for (const auto& c : cases) EXPECT_EQ(parse(c.file, c.kind), c.type) << c.what;
}

TEST_F(NarvDevice, FlashedFirmwareRunsAfterTheNextBoot) {
    ASSERT_EQ(init(), 0);
    const std::string fw = make_image(1, "2.0.0", std::string(4096, 'f'));
    // A 100-byte prefix of a 4148-byte image is refused with 9002, and the test expects the
    // plug-in to store nothing for it.
    EXPECT_EQ(write("narv_flash_image", fw.substr(0, 100)), 9002);
    ASSERT_EQ(write("narv_flash_image", fw), 0);
    EXPECT_EQ(slurp(path("/var/lib/narv/flash/firmware.img")), fw);
    EXPECT_EQ(software_version(), "1.0.0");
    // A second init without a reboot in between is a restart, so the pending image is not applied
    // yet.
    ASSERT_EQ(init(), 0);  // an agent restart is no boot
    EXPECT_EQ(software_version(), "1.0.0");
    ASSERT_EQ(fn<VoidFn>("narv_reboot")(), 0);
    // The reboot removed the marker, so this init is a boot. It applies the flashed version and
    // drops the narv.firmware.pending key.
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(software_version(), "2.0.0");
    EXPECT_EQ(state().count("narv.firmware.pending"), 0u);

    const std::string web = make_image(2, "web-3", "<html></html>");
    // The web writer refuses an image whose kind byte says firmware.
    EXPECT_EQ(write("narv_write_web", fw), -1);
    ASSERT_EQ(write("narv_write_web", web), 0);
    EXPECT_EQ(state()["narv.web.version"], "web-3");
}

TEST_F(NarvDevice, ConfigurationUploadAndDownloadRoundTrip) {
    ASSERT_EQ(write_text("igd_wlan_KeyPassphrase", "secret-psk", {1, 1, 0, 0}), 0);
    ASSERT_EQ(write_text("igd_wlan_SSID", "Before", {1, 1, 0, 0}), 0);
    // The upload omits the passphrase, status values and the read-only software version. The
    // writable parameters of one object are grouped under a [object.] section header.
    const std::string saved = config();
    ASSERT_TRUE(saved.starts_with("#NARVCFG1\n"));
    EXPECT_NE(saved.find("\n[InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.]\n"), std::string::npos);
    EXPECT_NE(saved.find("\nSSID=Before\n"), std::string::npos);
    EXPECT_LT(saved.size(), 6000u) << "the factory configuration leaves room in the 10240-byte upload";
    EXPECT_EQ(saved.find("secret-psk"), std::string::npos);
    EXPECT_EQ(saved.find("KeyPassphrase"), std::string::npos);
    EXPECT_EQ(saved.find("Host."), std::string::npos);  // status, not configuration
    EXPECT_EQ(saved.find("SoftwareVersion"), std::string::npos);
    EXPECT_EQ(parse(saved, 2), 3);

    ASSERT_EQ(write_text("igd_wlan_SSID", "After", {1, 1, 0, 0}), 0);
    // Writing the saved configuration back restores SSID=Before. The passphrase remains secret-psk
    // because the upload carried none.
    ASSERT_EQ(write("narv_write_config", saved), 0);
    EXPECT_EQ(read_text("igd_wlan_SSID", {1, 1, 0, 0}).second, "Before");
    EXPECT_EQ(state()["InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.KeyPassphrase"], "secret-psk");
    EXPECT_EQ(write("narv_write_config", "#NARVCFG1\nInternetGatewayDevice.Time.Bogus=1\n"), -1);

    // A configuration that does not fit the buffer is not cut.
    EXPECT_EQ(config(static_cast<int>(saved.size())), "<failed>");
    EXPECT_EQ(config(static_cast<int>(saved.size()) + 1), saved);
}

TEST_F(NarvDevice, LogUploadIsTheTailOfTheAgentLog) {
    std::vector<char> buf(10240 + 16, 'Z');
    // Before cpe.log exists, the call returns -1.
    EXPECT_EQ(fn<ContentFn>("narv_get_log")(buf.data(), 10240), -1);  // no log yet
    std::string log;
    // Lines are appended until the log exceeds 30000 bytes, about three times the 10240-byte
    // buffer.
    for (int i = 0; log.size() < 30000; ++i) log += "Mon Jan  1 00:00:00 2024,cpe_agent.c[" + std::to_string(i) + "](main): line\n";
    spit(path("/log/cpe.log"), log);
    ASSERT_EQ(fn<ContentFn>("narv_get_log")(buf.data(), 10240), 0);
    const std::string got = buf.data();
    // One byte of the buffer goes to the terminating NUL, so at most 10239 bytes of text come
    // back.
    EXPECT_LE(got.size(), 10239u);
    EXPECT_GT(got.size(), 10000u);
    EXPECT_TRUE(log.ends_with(got));
    // The tail must start at a line start ("Mon Jan"), so the cut falls on a line boundary.
    EXPECT_TRUE(got.starts_with("Mon Jan"));
    EXPECT_EQ(buf[10240], 'Z');
    // DeviceLog is a shorter tail of the same log, at most 255 bytes.
    const std::string device_log = read_text("igd_di_DeviceLog").second;
    EXPECT_LE(device_log.size(), 255u);
    EXPECT_FALSE(device_log.empty());
    EXPECT_TRUE(log.ends_with(device_log));
}

TEST_F(NarvDevice, AgentDirectoriesComeFromItsCommandLine) {
    // Without the variables the plug-in reads the -F/-P options of its
    // process: the test program has none, so the log cannot be found.
    unsetenv("NARV_AGENT_LOG_DIR");
    unsetenv("NARV_AGENT_CONF_DIR");
    char buf[64];
    // With no -F/-P options and no variables set, the log directory is unknown and the call
    // returns -1.
    EXPECT_EQ(fn<ContentFn>("narv_get_log")(buf, sizeof buf), -1);
    // stun.conf cannot be found either: its values read as the defaults,
    // but a write has nowhere to go.
    EXPECT_EQ(read_int("igd_ms_STUNEnable"), std::make_pair(0, 1));
    // The default is readable without the file, but with no configuration directory the write
    // fails with -1.
    EXPECT_EQ(write_int("igd_ms_STUNEnable", 0), -1);
}

}  // namespace
}  // namespace narv_test

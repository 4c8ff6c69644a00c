// Parameter values, instances and the state file of the simulated router.
#include "narv_fixture.h"

namespace narv_test {
namespace {

// Locate holds four instance numbers from the outermost object inward, with 0 in the unused
// places; kWlan1 and kWcd1 are equal and differ only in the parameter they are passed with.
constexpr Locate kLan{1, 0, 0, 0};
constexpr Locate kWlan1{1, 1, 0, 0};
constexpr Locate kWlan2{1, 2, 0, 0};
constexpr Locate kWcd1{1, 1, 0, 0};
// WANDevice 1, connection device 1, IP connection 1; kPortMap adds port mapping 1, matching the
// key path the lease-duration case expects.
constexpr Locate kWanIp{1, 1, 1, 0};
constexpr Locate kPortMap{1, 1, 1, 1};
// Instance number and parameter path are appended to this prefix to form state keys.
const std::string kWcd = "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.";

// One read case: the type letter decides whether the value is compared as text or as an integer.
struct Expect {
    const char* func;
    Locate loc;
    char type;
    const char* value;  // text, or the decimal integer
};

TEST_F(Narv, ReadsEveryValueFormFromTheFactoryState) {
    write_diag_defaults();
    const Expect cases[] = {
        {"igd_wlan_SSID", kWlan2, 's', "Tolvaneer-5G"},
        {"d181_ssid_SSID", {2, 0, 0, 0}, 's', "Tolvaneer-5G"},
        {"igd_lhcm_DHCPLeaseTime", kLan, 'i', "86400"},
        {"igd_wlan_Channel", kWlan2, 'u', "36"},
        {"igd_wlan_Enable", kWlan1, 'b', "1"},
        {"igd_ms_PeriodicInformTime", {}, 'd', "0001-01-01T00:00:00Z"},
        {"igd_ui_X_02A0C5_LogoImage", {}, 'B', ""},
        {"igd_wcd_WANIPConnectionNumberOfEntries", kWcd1, 'u', "1"},
        {"igd_lan_LANWLANConfigurationNumberOfEntries", kLan, 'u', "2"},
        {"igd_hosts_HostNumberOfEntries", kLan, 'u', "3"},
        {"d181_wifi_SSIDNumberOfEntries", {}, 'u', "2"},
        {"igd_dldiag_DiagnosticsState", {}, 's', "None"},
        {"igd_udpecho_UDPPort", {}, 'u', "1500"},
        {"igd_udpecho_EchoPlusSupported", {}, 'b', "1"},
        {"d181_apsec_ModesSupported", {1, 0, 0, 0}, 's', "None,WPA2-Personal,WPA-WPA2-Personal"},
        {"d181_apsec_ModeEnabled", {2, 0, 0, 0}, 's', "WPA2-Personal"},
    };
    // Text, date and binary values come back as (result, text) and are compared as one pair; every
    // other type is read as an integer and its text form is turned into a number with stoi, so
    // "86400" becomes 86400.
    for (const auto& c : cases) {
        if (c.type == 's' || c.type == 'd' || c.type == 'B') {
            EXPECT_EQ(read_text(c.func, c.loc), std::make_pair(0, std::string(c.value))) << c.func;
        } else {
            const auto [r, v] = read_int(c.func, c.loc);
            EXPECT_EQ(r, 0) << c.func;
            EXPECT_EQ(v, std::stoi(c.value)) << c.func;
        }
    }
}

TEST_F(Narv, WritesLandInTheStateFileAndReadBack) {
    // A null text selects write_int with number; key is the state entry the write must set, and
    // stored is its literal text there.
    struct Case {
        const char* func;
        Locate loc;
        const char* text;  // nullptr: write number
        std::int32_t number;
        const char* key;
        const char* stored;
    };
    // Kept as a named string so the c_str pointer in the case table stays valid for the whole
    // loop.
    const std::string lease_key = kWcd + "1.WANIPConnection.1.PortMapping.1.PortMappingLeaseDuration";
    // The same -1 lands as "-1" for the lease time but as "4294967295" (2^32 - 1) for the
    // port-mapping duration; the ISPName text holds one backslash and the state file holds it
    // doubled.
    const Case cases[] = {
        {"igd_wlan_SSID", kWlan1, "Guest net", 0, "InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID",
         "Guest net"},
        {"igd_lhcm_DHCPLeaseTime", kLan, nullptr, -1,
         "InternetGatewayDevice.LANDevice.1.LANHostConfigManagement.DHCPLeaseTime", "-1"},
        {"igd_wlan_Channel", kWlan2, nullptr, 44, "InternetGatewayDevice.LANDevice.1.WLANConfiguration.2.Channel",
         "44"},
        {"igd_wipm_PortMappingLeaseDuration", kPortMap, nullptr, -1,
         lease_key.c_str(), "4294967295"},
        {"igd_wlan_Enable", kWlan2, nullptr, 0, "InternetGatewayDevice.LANDevice.1.WLANConfiguration.2.Enable",
         "0"},
        {"igd_ms_PeriodicInformTime", {}, "2024-03-01T12:00:00Z", 0,
         "InternetGatewayDevice.ManagementServer.PeriodicInformTime", "2024-03-01T12:00:00Z"},
        {"igd_ui_X_02A0C5_LogoImage", {}, "aGVsbG8=", 0, "InternetGatewayDevice.UserInterface.X_02A0C5_LogoImage",
         "aGVsbG8="},
        {"igd_ui_ISPName", {}, "back\\slash", 0, "InternetGatewayDevice.UserInterface.ISPName", "back\\\\slash"},
    };
    for (const auto& c : cases) {
        const int r = c.text ? write_text(c.func, c.text, c.loc) : write_int(c.func, c.number, c.loc);
        EXPECT_EQ(r, 0) << c.func;
        // state() is the parsed state file, so this checks the stored text, escaping included, not
        // just the round trip.
        EXPECT_EQ(state()[c.key], c.stored) << c.func;
        if (c.text) {
            EXPECT_EQ(read_text(c.func, c.loc).second, c.text) << c.func;
        } else {
            // The duration stored as 4294967295 reads back as the int32 -1 that was written.
            EXPECT_EQ(read_int(c.func, c.loc).second, c.number) << c.func;
        }
    }
    // The TR-181 view reads and writes the same keys.
    EXPECT_EQ(read_text("d181_ssid_SSID", {1, 0, 0, 0}).second, "Guest net");
    // Written through the TR-181 name and read through the other one: both reach the same WLAN 1
    // key.
    EXPECT_EQ(write_text("d181_ssid_SSID", "Shared", {1, 0, 0, 0}), 0);
    EXPECT_EQ(read_text("igd_wlan_SSID", kWlan1).second, "Shared");
}

// Results seen here: -2 bad value, -1 read-only or absent instance, 0 done, 1 reboot needed, 2
// diagnostics requested, 3 bootstrap.
TEST_F(Narv, WriteResultsRefuseBadValuesAndAskForRebootDiagnosticsOrBootstrap) {
    write_diag_defaults();
    struct Case {
        const char* func;
        Locate loc;
        const char* text;
        std::int32_t number;
        int result;
    };
    // Both strings are one over a 32-character limit; an SSID of exactly 32 characters is accepted
    // in the length test.
    const std::string long_ssid(33, 'x');
    const std::string long_key(33, 'k');
    // Cases run in order against one state, so later ones see earlier writes: the second identical
    // IPInterfaceIPAddress write returns 0 because nothing changes, and the TR-181 write then
    // moves the same address to 192.168.3.1.
    const Case cases[] = {
        {"igd_wlan_Enable", kWlan1, nullptr, 2, -2},
        {"igd_wlan_Channel", kWlan1, nullptr, 166, -2},
        {"igd_wlan_BeaconType", kWlan1, "WPA3", 0, -2},
        {"igd_lhcm_MinAddress", kLan, "192.168.1.300", 0, -2},
        {"igd_wlan_SSID", kWlan1, long_ssid.c_str(), 0, -2},
        {"igd_wlan_SSID", kWlan1, "two\nlines", 0, -2},
        {"igd_ms_PeriodicInformTime", {}, "2024-13-01T00:00:00", 0, -2},
        {"igd_ui_X_02A0C5_LogoImage", {}, "abc", 0, -2},
        {"igd_time_LocalTimeZone", {}, "+1:00", 0, -2},
        {"igd_wipm_PortMappingProtocol", kPortMap, "ICMP", 0, -2},
        {"igd_ms_URL", {}, "ftp://acs.example.net/", 0, -2},
        {"igd_ms_PeriodicInformInterval", {}, nullptr, 0, -2},
        {"igd_ms_ParameterKey", {}, long_key.c_str(), 0, -2},
        // Read-only parameters and absent instances.
        {"igd_di_Manufacturer", {}, "Other", 0, -1},
        {"igd_host_IPAddress", {1, 1, 0, 0}, "192.168.1.5", 0, -1},
        {"igd_wlan_SSID", {1, 3, 0, 0}, "nowhere", 0, -1},
        {"igd_wlan_SSID", {1, 0, 0, 0}, "template", 0, -1},
        // Done, and what the agent must do next.
        {"igd_ms_ParameterKey", {}, "key-1", 0, 0},
        {"igd_lip_IPInterfaceIPAddress", {1, 1, 0, 0}, "192.168.2.1", 0, 1},
        {"igd_lip_IPInterfaceIPAddress", {1, 1, 0, 0}, "192.168.2.1", 0, 0},
        {"d181_ip1a_IPAddress", {1, 1, 0, 0}, "192.168.3.1", 0, 1},
        {"igd_wip_AddressingType", kWanIp, "Static", 0, 1},
        {"igd_dldiag_DiagnosticsState", {}, "Requested", 0, 2},
        {"igd_uldiag_DiagnosticsState", {}, "None", 0, 0},
        {"igd_ms_URL", {}, "http://acs.example.net/cwmp", 0, 3},
    };
    for (const auto& c : cases) {
        const int r = c.text ? write_text(c.func, c.text, c.loc) : write_int(c.func, c.number, c.loc);
        // The failure message shows either the text or the number that was written.
        EXPECT_EQ(r, c.result) << c.func << " " << (c.text ? c.text : std::to_string(c.number));
    }
    // The refused channel 166 left the factory value in place.
    EXPECT_EQ(state()["InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.Channel"], "6");
    EXPECT_EQ(state()["InternetGatewayDevice.ManagementServer.ParameterKey"], "key-1");
    // The last write, made through the TR-181 name, is the value the other name reads.
    EXPECT_EQ(read_text("igd_lip_IPInterfaceIPAddress", {1, 1, 0, 0}).second, "192.168.3.1");
    EXPECT_EQ(read_text("igd_dldiag_DiagnosticsState").second, "Requested");
}

// Each pass appends the same three-byte sequence, so n characters take 3n bytes: 32 give 96 and 85
// give 255.
std::string euros(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\xE2\x82\xAC";  // three bytes each
    return out;
}

// Length limits count characters, as the data model does; a value must
// still fit the agent's 256-byte buffer.
TEST_F(Narv, LengthLimitsCountCharacters) {
    // 96 bytes pass where the limit is 32 characters; one more character is refused.
    EXPECT_EQ(write_text("igd_wlan_SSID", euros(32).c_str(), kWlan1), 0);
    EXPECT_EQ(read_text("igd_wlan_SSID", kWlan1).second, euros(32));
    EXPECT_EQ(write_text("igd_wlan_SSID", euros(33).c_str(), kWlan1), -2);
    // 85 characters are 255 bytes and fit; adding one ASCII byte reaches 256 and is refused.
    EXPECT_EQ(write_text("igd_ms_Username", euros(85).c_str()), 0);  // 255 bytes
    EXPECT_EQ(read_text("igd_ms_Username").second, euros(85));
    EXPECT_EQ(write_text("igd_ms_Username", (euros(85) + "x").c_str()), -2);  // 256 bytes
}

TEST_F(Narv, SecretsReadEmptyAndStayOutOfTheJournal) {
    EXPECT_EQ(write_text("igd_wlan_KeyPassphrase", "correct horse", kWlan1), 0);
    // Reads succeed with result 0 but return an empty value, through both views.
    EXPECT_EQ(read_text("igd_wlan_KeyPassphrase", kWlan1), std::make_pair(0, std::string()));
    EXPECT_EQ(read_text("d181_apsec_KeyPassphrase", {1, 0, 0, 0}), std::make_pair(0, std::string()));
    // The state file itself still holds the passphrase in clear.
    EXPECT_EQ(state()["InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.KeyPassphrase"], "correct horse");
    const auto lines = journal();
    ASSERT_FALSE(lines.empty());
    // Journal fields are name, operation, location, result and value; the value of a secret is
    // written as ***.
    EXPECT_EQ(lines[0], "igd_wlan_KeyPassphrase op=1 loc=1,1,0,0 result=0 value=***");
    // The raw journal file is searched too, so no part of the secret appears anywhere in it.
    EXPECT_EQ(slurp(path("/var/lib/narv/journal")).find("horse"), std::string::npos);
}

// Calls the entry points directly with raw buffers to check how many bytes a read writes.
TEST_F(Narv, IdentityReadsFitTheInformFields) {
    edit_state({{"InternetGatewayDevice.DeviceInfo.ManufacturerOUI", "0A1B2C3D"},
                {"InternetGatewayDevice.DeviceInfo.SerialNumber", std::string(80, 'S')}});
    // Bytes left at kCanary show where the read stopped writing.
    unsigned char oui[12];
    std::memset(oui, kCanary, sizeof oui);
    // Operation 0 is a read, as the journal records reads as op=0; no location is passed for this
    // single-instance object.
    ASSERT_EQ(fn<ParamFn>("igd_di_ManufacturerOUI")(0, oui, nullptr), 0);
    // The eight-character OUI is cut to six characters plus NUL, so bytes 7 to 11 must stay
    // untouched.
    EXPECT_STREQ(reinterpret_cast<char*>(oui), "0A1B2C");
    for (std::size_t i = 7; i < sizeof oui; ++i) EXPECT_EQ(oui[i], kCanary);
    std::vector<unsigned char> serial(80, kCanary);
    // The 80 'S' serial comes back as 64 characters with its NUL at index 64; everything from
    // index 65 keeps the canary.
    ASSERT_EQ(fn<ParamFn>("igd_di_SerialNumber")(0, serial.data(), nullptr), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(serial.data())), std::string(64, 'S'));
    for (std::size_t i = 65; i < serial.size(); ++i) EXPECT_EQ(serial[i], kCanary);
}

TEST_F(Narv, IdentityIsSeededFromTheEnvironmentWhenTheStateIsCreated) {
    // Set before the first call of the test, so they are in place when that call creates the
    // state.
    setenv("NARV_SERIAL", "SIM-0042", 1);
    setenv("NARV_OUI", "0C0FFE", 1);
    EXPECT_EQ(read_text("igd_di_SerialNumber").second, "SIM-0042");
    EXPECT_EQ(read_text("igd_di_ManufacturerOUI").second, "0C0FFE");
    // Only a new state takes them: a running router keeps its identity.
    setenv("NARV_SERIAL", "SIM-0043", 1);
    // The state already exists, so the changed variable is ignored.
    EXPECT_EQ(read_text("igd_di_SerialNumber").second, "SIM-0042");
    // Environment is process-wide; removing the variables keeps them from seeding other tests'
    // states.
    unsetenv("NARV_SERIAL");
    unsetenv("NARV_OUI");
}

TEST_F(Narv, TheStateFileIsTheTruthAcrossCallsAndRestarts) {
    EXPECT_EQ(write_text("igd_time_NTPServer1", "ntp.example.net"), 0);
    // Another process (or an operator) edits the file; the next call sees it.
    edit_state({{"InternetGatewayDevice.Time.NTPServer1", "ntp2.example.net"},
                {"InternetGatewayDevice.LANDevice.1.Hosts.Host.7.IPAddress", "192.168.1.77"}});
    // The value the plug-in wrote has been replaced by the edit: reads go to the file each time
    // rather than to a cached copy.
    EXPECT_EQ(read_text("igd_time_NTPServer1").second, "ntp2.example.net");
    // Host 7 exists only because the edit added a key under it.
    EXPECT_EQ(read_text("igd_host_IPAddress", {1, 7, 0, 0}).second, "192.168.1.77");
    // A key the state lacks reads as the model's default while its instance exists.
    EXPECT_EQ(read_text("igd_host_AddressSource", {1, 7, 0, 0}).second, "DHCP");
    // A lost state comes back from the factory defaults.
    std::filesystem::remove(path("/var/lib/narv/state"));
    // The NTP server written at the start is gone: the recreated state carries the factory value.
    EXPECT_EQ(read_text("igd_time_NTPServer1").second, "pool.ntp.org");
}

TEST_F(Narv, InstanceListsReportWhatTheStateHoldsUpToMax) {
    // max is how many entries the list function may fill; expect lists the nonzero entries in
    // order.
    struct Case {
        const char* func;
        Locate loc;
        int max;
        std::vector<int> expect;
    };
    const Case cases[] = {
        {"igd_wlan_inst", kLan, 4, {1, 2}},
        {"igd_host_inst", kLan, 32, {1, 2, 3}},
        {"igd_wcd_inst", {1, 0, 0, 0}, 8, {1}},
        {"igd_wip_inst", kWcd1, 4, {1}},
        {"igd_wppp_inst", kWcd1, 4, {1}},
        {"igd_wipm_inst", kWanIp, 16, {1}},
        {"igd_wppm_inst", kWanIp, 16, {}},
        {"d181_ssid_inst", {}, 4, {1, 2}},
        {"d181_host181_inst", {}, 32, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        // Four spare entries past max keep the fill value unless the function writes past its
        // bound.
        std::vector<int> arr(static_cast<std::size_t>(c.max) + 4, 0x5a5a5a5a);
        // InstFn takes a non-const pointer to the location, hence the cast.
        ASSERT_EQ(fn<InstFn>(c.func)(arr.data(), const_cast<int*>(c.loc.data())), 0) << c.func;
        std::vector<int> got;
        // Zero entries count as empty slots and are skipped.
        for (int i = 0; i < c.max; ++i)
            if (arr[static_cast<std::size_t>(i)] != 0) got.push_back(arr[static_cast<std::size_t>(i)]);
        EXPECT_EQ(got, c.expect) << c.func;
        for (int i = c.max; i < c.max + 4; ++i) EXPECT_EQ(arr[static_cast<std::size_t>(i)], 0x5a5a5a5a) << c.func;
    }
    // More hosts than the object's max: the lowest max numbers, nothing past the array.
    std::map<std::string, std::optional<std::string>> hosts;
    // Forty hosts against a limit of 32, with an array of 36 entries, 32 of them usable plus four
    // spare.
    for (int n = 1; n <= 40; ++n)
        hosts["InternetGatewayDevice.LANDevice.1.Hosts.Host." + std::to_string(n) + ".IPAddress"] = "192.168.1.1";
    edit_state(hosts);
    std::vector<int> arr(36, 0x5a5a5a5a);
    Locate lan = kLan;
    ASSERT_EQ(fn<InstFn>("igd_host_inst")(arr.data(), lan.data()), 0);
    EXPECT_EQ(arr[0], 1);
    // Instances 1 to 32 fill the array, so the 32nd slot holds 32 and the first spare is
    // untouched.
    EXPECT_EQ(arr[31], 32);
    EXPECT_EQ(arr[32], 0x5a5a5a5a);
}

TEST_F(Narv, AddTakesTheLowestFreeNumberAndDeleteRemovesTheSubtree) {
    // Operation 0 adds and writes the new number into n; n starts at -7 so a call that leaves it
    // alone shows up in the pair.
    auto add = [this](const char* f, Locate loc) {
        int n = -7;
        const int r = fn<ObjFn>(f)(0, &n, loc.data());
        return std::make_pair(r, n);
    };
    // Operation 1 deletes instance n; the location passed already names that instance.
    auto del = [this](const char* f, int n, Locate loc) { return fn<ObjFn>(f)(1, &n, loc.data()); };

    // The factory state has connection device 1, so the lowest free number is 2, and the new
    // instance gets default values and is counted in the entry total.
    EXPECT_EQ(add("igd_wcd_obj", {1, 0, 0, 0}), std::make_pair(0, 2));
    EXPECT_EQ(state()[kWcd + "2.WANEthernetLinkConfig.EthernetLinkStatus"], "Up");
    EXPECT_EQ(read_int("igd_wan_WANConnectionNumberOfEntries", {1, 0, 0, 0}).second, 2);
    // Nested objects of the new instance.
    EXPECT_EQ(add("igd_wip_obj", {1, 2, 0, 0}), std::make_pair(0, 1));
    EXPECT_EQ(read_text("igd_wip_ExternalIPAddress", {1, 2, 1, 0}).second, "127.0.0.1");
    EXPECT_EQ(add("igd_wipm_obj", {1, 2, 1, 0}), std::make_pair(0, 1));
    EXPECT_EQ(read_int("igd_wip_PortMappingNumberOfEntries", {1, 2, 1, 0}).second, 1);
    // Filling up to max, then refusal.
    for (int n = 3; n <= 8; ++n) EXPECT_EQ(add("igd_wcd_obj", {1, 0, 0, 0}), std::make_pair(0, n));
    EXPECT_EQ(add("igd_wcd_obj", {1, 0, 0, 0}).first, -1);
    // Deleting instance 2 takes its sub-objects along; 2 is then free again.
    EXPECT_EQ(del("igd_wcd_obj", 2, {1, 2, 0, 0}), 0);
    // No key under instance 2 survives, including the nested IP connection and port mapping.
    for (const auto& [k, v] : state()) EXPECT_FALSE(k.starts_with(kWcd + "2.")) << k;
    EXPECT_EQ(read_text("igd_wip_ExternalIPAddress", {1, 2, 1, 0}).first, -1);
    // Deleting an absent instance fails with -1.
    EXPECT_EQ(del("igd_wcd_obj", 2, {1, 2, 0, 0}), -1);
    // Instance 2 is the lowest free number again.
    EXPECT_EQ(add("igd_wcd_obj", {1, 0, 0, 0}), std::make_pair(0, 2));
    // WLAN changes need a reboot; hosts come from the LAN and cannot be added.
    EXPECT_EQ(add("igd_wlan_obj", kLan), std::make_pair(1, 3));
    EXPECT_EQ(read_text("d181_ssid_SSID", {3, 0, 0, 0}).second, "Tolvaneer");
    // Deleting through the TR-181 name also returns 1.
    EXPECT_EQ(del("d181_ssid_obj", 3, {3, 0, 0, 0}), 1);
    EXPECT_EQ(add("igd_host_obj", kLan).first, -1);
    // Hosts cannot be added but can be deleted, dropping the count from 3 to 2.
    EXPECT_EQ(del("igd_host_obj", 2, {1, 2, 0, 0}), 0);
    EXPECT_EQ(read_int("igd_hosts_HostNumberOfEntries", kLan).second, 2);
    // No add below an instance the router does not hold.
    EXPECT_EQ(add("igd_wip_obj", {1, 9, 0, 0}).first, -1);
}

TEST_F(Narv, TheWanAddressFollowsTheConnectionsTheRouterHas) {
    // The WAN function writes into this buffer the full parameter name that holds the WAN address.
    char name[100];
    ASSERT_EQ(fn<WanFn>("narv_wan_param")(name), 0);
    EXPECT_STREQ(name, (kWcd + "1.WANIPConnection.1.ExternalIPAddress").c_str());
    // The connection request URL is built from that address, port 7547 and path /0.
    EXPECT_EQ(read_text("igd_ms_ConnectionRequestURL").second, "http://127.0.0.1:7547/0");
    // An IPv6 WAN address is written in brackets.
    edit_state({{kWcd + "1.WANIPConnection.1.ExternalIPAddress", "2001:db8::7"}});
    EXPECT_EQ(read_text("igd_ms_ConnectionRequestURL").second, "http://[2001:db8::7]:7547/0");
    // IPv4 is restored so the URLs checked later compare against plain addresses.
    edit_state({{kWcd + "1.WANIPConnection.1.ExternalIPAddress", "127.0.0.1"}});
    int n = 1;
    Locate loc{1, 1, 1, 0};
    // Deleting IP connection 1 under device 1 leaves the PPP connection as the WAN.
    ASSERT_EQ(fn<ObjFn>("igd_wip_obj")(1, &n, loc.data()), 0);
    ASSERT_EQ(fn<WanFn>("narv_wan_param")(name), 0);
    EXPECT_STREQ(name, (kWcd + "1.WANPPPConnection.1.ExternalIPAddress").c_str());
    // The URL now uses the address the PPP connection holds.
    EXPECT_EQ(read_text("igd_ms_ConnectionRequestURL").second, "http://0.0.0.0:7547/0");
    ASSERT_EQ(fn<ObjFn>("igd_wppp_obj")(1, &n, loc.data()), 0);
    // With both connections deleted there is no WAN address parameter, and the call fails.
    EXPECT_EQ(fn<WanFn>("narv_wan_param")(name), -1);
}

TEST_F(Narv, InjectedFailuresDriveEveryResult) {
    // Each line is name=result for every operation or name:op=result for one; # starts a comment.
    // The flash-size line sets a return value rather than a failure.
    inject("# a comment\nigd_wlan_SSID:1=-2\nigd_wlan_Channel=-1\nigd_time_NTPServer1:1=1\n"
           "narv_flash_size=1234\nigd_wcd_inst=-1\nigd_wcd_obj:0=1\n");
    EXPECT_EQ(write_text("igd_wlan_SSID", "fine", kWlan1), -2);
    // Only the write operation (1) of the SSID was injected, so reads keep working.
    EXPECT_EQ(read_text("igd_wlan_SSID", kWlan1).second, "Tolvaneer");  // reads still work
    EXPECT_EQ(read_int("igd_wlan_Channel", kWlan1).first, -1);
    // Channel failed without an operation, so both reads and writes fail and the stored value
    // stays 6.
    EXPECT_EQ(write_int("igd_wlan_Channel", 11, kWlan1), -1);
    EXPECT_EQ(state()["InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.Channel"], "6");
    // A success result other than 0 is reported after the action was done.
    EXPECT_EQ(write_text("igd_time_NTPServer1", "ntp.example.org"), 1);
    EXPECT_EQ(state()["InternetGatewayDevice.Time.NTPServer1"], "ntp.example.org");
    // The injected 1234 replaces the function's normal value, which returns once the injection is
    // cleared.
    EXPECT_EQ(fn<VoidFn>("narv_flash_size")(), 1234);
    int arr[8] = {};
    Locate wan{1, 0, 0, 0};
    EXPECT_EQ(fn<InstFn>("igd_wcd_inst")(arr, wan.data()), -1);
    int n = 0;
    // An injected success still adds: device 1 exists, so the new number is 2.
    EXPECT_EQ(fn<ObjFn>("igd_wcd_obj")(0, &n, wan.data()), 1);
    EXPECT_EQ(n, 2);
    // An empty injection file clears every rule.
    inject("");
    EXPECT_EQ(fn<VoidFn>("narv_flash_size")(), 0x7fe000);
    // The first journal line is the test's first call; an injected refusal records (injected)
    // instead of the written value.
    EXPECT_NE(journal()[0].find("result=-2 value=(injected)"), std::string::npos);
}

// Reads log op=0, writes op=1, adds op=add with the new number, and lists op=list with the numbers
// joined by commas; object and list calls log the parent location.
TEST_F(Narv, TheJournalHasOneLinePerCall) {
    read_text("igd_wlan_SSID", kWlan2);
    write_int("igd_wlan_Channel", 11, kWlan2);
    int n = 0;
    Locate lan = kLan;
    fn<ObjFn>("igd_wlan_obj")(0, &n, lan.data());
    int arr[4] = {};
    fn<InstFn>("igd_wlan_inst")(arr, lan.data());
    const std::vector<std::string> expect = {
        "igd_wlan_SSID op=0 loc=1,2,0,0 result=0 value=Tolvaneer-5G",
        "igd_wlan_Channel op=1 loc=1,2,0,0 result=0 value=11",
        "igd_wlan_obj op=add loc=1,0,0,0 result=1 value=3",
        "igd_wlan_inst op=list loc=1,0,0,0 result=0 value=1,2,3",
    };
    EXPECT_EQ(journal(), expect);
}

TEST_F(Narv, DiagnosticsAndStunSettingsLiveInTheAgentsFiles) {
    write_diag_defaults();
    // Requesting a download test returns 2; an upload URL that does not parse is refused with -2
    // before any run.
    ASSERT_EQ(write_text("igd_dldiag_DiagnosticsState", "Requested"), 2);
    ASSERT_EQ(write_text("igd_uldiag_UploadURL", "not a url"), -2);
    // The run executes only requested tests: the download completes with bytes and an end time,
    // while the upload, never requested, stays None.
    ASSERT_EQ(fn<VoidFn>("narv_diagnostic")(), 0);
    EXPECT_EQ(read_text("igd_dldiag_DiagnosticsState").second, "Completed");
    EXPECT_GT(read_int("igd_dldiag_TestBytesReceived").second, 0);
    EXPECT_NE(read_text("igd_dldiag_EOMTime").second, "0000-00-00T00:00:00.000000");
    EXPECT_EQ(read_text("igd_uldiag_DiagnosticsState").second, "None");  // not requested, not run
    // A requested test without a usable URL fails the TR-143 way.
    std::string ul = slurp(path("/etc/Tolvaneer/diagnostics/http_uldiag.info"));
    // The state is the file's first line: its first four characters are replaced with Requested,
    // and the 26-character URL is erased.
    ul.replace(0, 4, "Requested");
    ul.replace(ul.find("http://192.168.1.10/upload"), 26, "");
    spit(path("/etc/Tolvaneer/diagnostics/http_uldiag.info"), ul);
    ASSERT_EQ(fn<VoidFn>("narv_diagnostic")(), 0);
    EXPECT_EQ(read_text("igd_uldiag_DiagnosticsState").second, "Error_InitConnectionFailed");
    const std::string after = slurp(path("/etc/Tolvaneer/diagnostics/http_uldiag.info"));
    // After the failed run the file still has 12 lines.
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 12);

    // stun.conf holds one value per line, 14 in all; the third is the enable flag, the fourth the
    // server address, the fifth the port and the seventh the password.
    spit(path("/conf/stun.conf"), "\n10\n1\n\n3478\n\n\n10\n10\n0\n3\n2\n30\n50001\n");
    EXPECT_EQ(read_int("igd_ms_STUNServerPort").second, 3478);
    EXPECT_EQ(write_int("igd_ms_STUNEnable", 0), 0);
    EXPECT_EQ(write_text("igd_ms_STUNServerAddress", "stun.example.net"), 0);
    EXPECT_EQ(write_text("igd_ms_STUNPassword", "pw"), 0);
    // The STUN password reads empty, like the other secrets, although the file holds it.
    EXPECT_EQ(read_text("igd_ms_STUNPassword").second, "");
    EXPECT_EQ(slurp(path("/conf/stun.conf")), "\n10\n0\nstun.example.net\n3478\n\npw\n10\n10\n0\n3\n2\n30\n50001\n");
    EXPECT_EQ(std::filesystem::status(path("/conf/stun.conf")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);  // holds the password
}

TEST_F(Narv, LineValuesReadAsTheAgentsDefaultsUntilItsFilesExist) {
    // A fresh root: neither stun.conf nor the diagnostics files yet.
    EXPECT_EQ(read_int("igd_ms_STUNServerPort"), std::make_pair(0, 3478));
    EXPECT_EQ(read_int("igd_ms_NATDetected"), std::make_pair(0, 0));
    EXPECT_EQ(read_text("igd_dldiag_DiagnosticsState"), std::make_pair(0, std::string("None")));
    EXPECT_EQ(read_text("igd_uldiag_EOMTime"), std::make_pair(0, std::string("0000-00-00T00:00:00.000000")));
    EXPECT_EQ(read_int("igd_udpecho_UDPPort"), std::make_pair(0, 1500));

    // A write makes the whole file, with the defaults on the other lines.
    EXPECT_EQ(write_text("igd_ms_STUNServerAddress", "stun.example.net"), 0);
    // The file is created with all 14 lines, defaults (enable 1, port 3478) around the written
    // address.
    EXPECT_EQ(slurp(path("/conf/stun.conf")), "\n10\n1\nstun.example.net\n3478\n\n\n10\n10\n0\n3\n2\n30\n50001\n");
    EXPECT_EQ(write_text("igd_dldiag_DiagnosticsState", "Requested"), 2);
    const std::string dl = slurp(path("/etc/Tolvaneer/diagnostics/http_dldiag.info"));
    // The first newline is at index 9 after Requested; searching from 10 finds the empty second
    // line, and the next search ends the third, so the substring is state, a blank line and the
    // default URL.
    EXPECT_EQ(dl.substr(0, dl.find('\n', dl.find('\n', 10) + 1)), "Requested\n\nhttp://www.example.com/");
    EXPECT_EQ(std::count(dl.begin(), dl.end(), '\n'), 12);

    // A file cut short reads the missing lines as their defaults and is
    // completed by the next write.
    spit(path("/conf/stun.conf"), "1.2.3.4:5\n20\n");
    EXPECT_EQ(read_int("igd_ms_UDPConnectionRequestAddressNotificationLimit").second, 20);
    EXPECT_EQ(read_int("igd_ms_STUNMinimumKeepAlivePeriod"), std::make_pair(0, 10));
    EXPECT_EQ(write_int("igd_ms_STUNEnable", 0), 0);
    EXPECT_EQ(slurp(path("/conf/stun.conf")), "1.2.3.4:5\n20\n0\n\n3478\n\n\n10\n10\n0\n3\n2\n30\n50001\n");
}

TEST_F(Narv, ManagementServerValuesLiveInTheConfigurationStore) {
    // The test needs a configuration store that keeps written values.
    if (!store_keeps_values()) GTEST_SKIP() << "the configuration store stand-in keeps no values yet";
    const std::string url = "http://127.0.0.1:7547/acs";
    // A new ACS URL returns 3; writing the same URL again returns 0.
    EXPECT_EQ(write_text("igd_ms_URL", url), 3);
    EXPECT_EQ(write_text("igd_ms_URL", url), 0);  // unchanged: no bootstrap
    EXPECT_EQ(write_text("igd_ms_Username", "cpe"), 0);
    EXPECT_EQ(write_text("igd_ms_Password", "s3cret"), 0);
    EXPECT_EQ(write_int("igd_ms_PeriodicInformEnable", 1), 0);
    EXPECT_EQ(write_int("igd_ms_PeriodicInformInterval", 300), 0);
    EXPECT_EQ(write_text("igd_ms_ConnectionRequestUsername", "acs"), 0);
    EXPECT_EQ(write_text("igd_ms_ConnectionRequestPassword", "pw2"), 0);

    // Opens the store directly to check what the plug-in's writes put there and to write values
    // the plug-in must then read.
    vexta_handle* h = open_vexta(0, 0);
    ASSERT_NE(h, nullptr);
    using namespace cwmp::store;
    // The buffer is one byte larger than the read and zeroed, so the result is always
    // NUL-terminated.
    auto text = [h](Item item) {
        char b[257] = {};
        read_vexta(h, item.id, b, 256, 0);
        return std::string(b);
    };
    EXPECT_EQ(text(kAcsUrl), url);
    EXPECT_EQ(text(kAcsUsername), "cpe");
    EXPECT_EQ(text(kAcsPassword), "s3cret");
    EXPECT_EQ(text(kConnReqUsername), "acs");
    EXPECT_EQ(text(kConnReqPassword), "pw2");
    std::uint16_t enable = 0;
    // The enable flag is read as a 16-bit value and the interval as 32 bits.
    read_vexta(h, kPeriodicEnable.id, &enable, 2, 0x8000);
    EXPECT_EQ(enable, 1);
    std::int32_t interval = 0;
    read_vexta(h, kPeriodicInterval.id, &interval, 4, 0);
    EXPECT_EQ(interval, 300);
    // What the agent writes shows through the plug-in.
    const std::int32_t port = 30005;
    write_vexta(h, kConnReqPort.id, &port, 4, 0);
    const std::string redirected = "http://127.0.0.1:9/acs";
    // The length includes the terminating NUL.
    write_vexta(h, kAcsUrl.id, redirected.c_str(), static_cast<int>(redirected.size() + 1), 0);
    close_vexta(h);
    EXPECT_EQ(read_text("igd_ms_URL").second, redirected);
    // The port written into the store shows up in the connection request URL in place of 7547.
    EXPECT_EQ(read_text("igd_ms_ConnectionRequestURL").second, "http://127.0.0.1:30005/0");
    EXPECT_EQ(read_text("igd_ms_Password").second, "");
    EXPECT_EQ(read_int("igd_ms_PeriodicInformInterval").second, 300);
    EXPECT_EQ(read_int("igd_ms_PeriodicInformEnable").second, 1);
}

}  // namespace
}  // namespace narv_test

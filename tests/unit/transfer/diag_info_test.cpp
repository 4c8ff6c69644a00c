// The three diagnostics files: their defaults line by line, writing a record
// and reading it back, and what reading tolerates.
#include "transfer/diag_info.h"

#include <gtest/gtest.h>

#include <string>

#include "base/file.h"
#include "base/text.h"
#include "temp_dir.h"

namespace {

using cwmp::test::read_file;
using cwmp::test::write_file;

// Each test gets a fresh root with the diagnostics directory already made, since the diag_info
// functions read and write their files beneath CPE_ROOT.
class DiagInfoTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cwmp::file::make_dirs(dir.file("etc/Tolvaneer/diagnostics"))); }
    cwmp::test::TempDir dir;
    // Declared after dir because members are built in declaration order, so dir already exists
    // when its path is read here.
    cwmp::test::ScopedEnv root{"CPE_ROOT", dir.path().string()};
};

// The zero timestamp every time field holds by default, one per line.
constexpr const char* kZero = "0000-00-00T00:00:00.000000";

TEST_F(DiagInfoTest, DefaultsAtStartUp) {
    ASSERT_EQ(init_dldiag_info(), 0);
    ASSERT_EQ(init_uldiag_info(), 0);
    ASSERT_EQ(init_udpdiag_info(), 0);
    const std::string z = std::string(kZero) + "\n";
    // Twelve lines for the download record: state, empty interface, URL, two numbers, three times,
    // two numbers, two times.
    EXPECT_EQ(read_file(dir.file("etc/Tolvaneer/diagnostics/http_dldiag.info")),
              "None\n\nhttp://www.example.com/\n0\n0\n" + z + z + z + "0\n0\n" + z + z);
    // Also twelve lines, with the test file length 4096 as the sixth and one number fewer before
    // the last two times.
    EXPECT_EQ(read_file(dir.file("etc/Tolvaneer/diagnostics/http_uldiag.info")),
              "None\n\nhttp://192.168.1.10/upload\n0\n0\n4096\n" + z + z + z + "0\n" + z + z);
    // The port comes before the source address.
    EXPECT_EQ(read_file(dir.file("etc/Tolvaneer/diagnostics/udpechodiag.info")),
              "0\n\n1500\n\n0\n1\n0\n0\n0\n0\n" + z + z);
}

TEST_F(DiagInfoTest, RecordsRoundTrip) {
    dldiag_info d;
    cwmp::text::copy(d.diagnostics_state, "Completed");
    cwmp::text::copy(d.interface, "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1");
    cwmp::text::copy(d.download_url, "http://files.example/1M");
    d.dscp = 46;
    d.ethernet_priority = 7;
    cwmp::text::copy(d.rom_time, "2024-05-06T07:08:09.123456");
    // The largest 32-bit value, to show the count is written and read without being cut.
    d.test_bytes_received = 4294967295u;
    ASSERT_EQ(set_dldiag_info(d), 0);
    dldiag_info back;
    ASSERT_EQ(get_dldiag_info(back), 0);
    EXPECT_EQ(std::string(back.diagnostics_state), "Completed");
    EXPECT_EQ(std::string(back.interface), d.interface);
    EXPECT_EQ(back.dscp, 46);
    EXPECT_EQ(back.ethernet_priority, 7);
    EXPECT_EQ(std::string(back.rom_time), "2024-05-06T07:08:09.123456");
    EXPECT_EQ(back.test_bytes_received, 4294967295u);

    udpdiag_info u;
    u.enable = 1;
    // Only the set fields are checked; the others keep whatever defaults the struct gives.
    u.udp_port = 7;
    cwmp::text::copy(u.source_ip_address, "192.168.1.20");
    ASSERT_EQ(set_udpdiag_info(u), 0);
    udpdiag_info uback;
    ASSERT_EQ(get_udpdiag_info(uback), 0);
    EXPECT_EQ(uback.udp_port, 7u);
    EXPECT_EQ(std::string(uback.source_ip_address), "192.168.1.20");
}

TEST_F(DiagInfoTest, ReadingTakesTwelveCompleteLines) {
    const std::string path = dir.file("etc/Tolvaneer/diagnostics/http_uldiag.info");
    // Thirteen lines: the last is ignored; numbers by their leading digits;
    // a text longer than its field is cut.
    write_file(path, "Requested\n" + std::string(300, 'i') + "\nhttp://u/\n63abc\n70000\n12\n" +
                         "r\nb\ne\n99\nq\ns\nthirteenth\n");
    uldiag_info u;
    ASSERT_EQ(get_uldiag_info(u), 0);
    EXPECT_EQ(std::string(u.diagnostics_state), "Requested");
    // 300 characters are cut to 255, leaving the field room for its terminating NUL.
    EXPECT_EQ(std::string(u.interface), std::string(255, 'i'));
    EXPECT_EQ(u.dscp, 63);
    // 70000 becomes 65535, the largest 16-bit value, not the wrapped 4464.
    EXPECT_EQ(u.ethernet_priority, 65535);  // kept within 16 bits
    EXPECT_EQ(u.test_file_length, 12u);
    EXPECT_EQ(u.total_bytes_sent, 99u);
    // The twelfth line, s, lands in tcp_open_response_time; r, b and e on lines seven to nine are
    // the three times before total_bytes_sent.
    EXPECT_EQ(std::string(u.tcp_open_response_time), "s");

    // A last line without line feed is not read.
    write_file(path, "Requested\n\nhttp://u/\n1\n2\n3");
    ASSERT_EQ(get_uldiag_info(u), 0);
    // Five complete lines were read, so the fifth, 2, is the priority and the unterminated 3 is
    // dropped.
    EXPECT_EQ(u.ethernet_priority, 2);
    // 0 rather than the 12 left in u by the previous read, so fields past the last complete line
    // do not keep old values.
    EXPECT_EQ(u.test_file_length, 0u);

    write_file(path, "");
    // An empty file and a missing one both give -1.
    EXPECT_EQ(get_uldiag_info(u), -1);
    ASSERT_TRUE(cwmp::file::remove(path));
    EXPECT_EQ(get_uldiag_info(u), -1);
}

TEST_F(DiagInfoTest, MissingDirectoryFailsTheStart) {
    // Removes the directory SetUp made, so the init functions have nowhere to write.
    std::filesystem::remove_all(dir.file("etc"));
    // The init functions report their failure on stdout, so it is captured to check the messages.
    testing::internal::CaptureStdout();
    EXPECT_EQ(init_dldiag_info(), -1);
    EXPECT_EQ(init_udpdiag_info(), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Set download diagnostics info error"), std::string::npos) << out;
    EXPECT_NE(out.find("Set UDP echo diagnostics info error"), std::string::npos) << out;
}

}  // namespace

// The diagnostics files: settings and results of the HTTP download, HTTP
// upload and UDP echo diagnostics, twelve lines each, in the fixed directory
// /etc/Tolvaneer/diagnostics/ (under CPE_ROOT). The agent writes them with
// their defaults at every start; the device side reads the settings and
// writes the results there.
#pragma once

#include <cstdint>
#include <string>

struct dldiag_info {
    char diagnostics_state[32] = {};
    char interface[256] = {};
    char download_url[256] = {};
    std::uint16_t dscp = 0;
    std::uint16_t ethernet_priority = 0;
    char rom_time[32] = {};
    char bom_time[32] = {};
    char eom_time[32] = {};
    std::uint32_t test_bytes_received = 0;
    std::uint32_t total_bytes_received = 0;
    char tcp_open_request_time[32] = {};
    char tcp_open_response_time[32] = {};
};

struct uldiag_info {
    char diagnostics_state[32] = {};
    char interface[256] = {};
    char upload_url[256] = {};
    std::uint16_t dscp = 0;
    std::uint16_t ethernet_priority = 0;
    std::uint32_t test_file_length = 0;
    char rom_time[32] = {};
    char bom_time[32] = {};
    char eom_time[32] = {};
    std::uint32_t total_bytes_sent = 0;
    char tcp_open_request_time[32] = {};
    char tcp_open_response_time[32] = {};
};

struct udpdiag_info {
    std::uint16_t enable = 0;
    char interface[256] = {};
    std::uint32_t udp_port = 0;
    char source_ip_address[256] = {};
    std::uint16_t echo_plus_enabled = 0;
    std::uint16_t echo_plus_supported = 0;
    std::uint32_t packets_received = 0;
    std::uint32_t packets_responded = 0;
    std::uint32_t bytes_received = 0;
    std::uint32_t bytes_responded = 0;
    char time_first_packet_received[32] = {};
    char time_last_packet_received[32] = {};
};

// Write the file with its defaults; 0, or -1 after printing why.
[[nodiscard]] int init_dldiag_info();
[[nodiscard]] int init_uldiag_info();
[[nodiscard]] int init_udpdiag_info();
// Replace the file with the record's twelve lines; 0 or -1.
[[nodiscard]] int set_dldiag_info(const dldiag_info& info);
[[nodiscard]] int set_uldiag_info(const uldiag_info& info);
[[nodiscard]] int set_udpdiag_info(const udpdiag_info& info);
// Read the file into the record (cleared first); 0 or -1.
[[nodiscard]] int get_dldiag_info(dldiag_info& info);
[[nodiscard]] int get_uldiag_info(uldiag_info& info);
[[nodiscard]] int get_udpdiag_info(udpdiag_info& info);

namespace cwmp::transfer {
// The time fields' default: date, time and microseconds all zero.
inline constexpr const char* kZeroTime = "0000-00-00T00:00:00.000000";
// Default targets of the download and upload diagnostics (device-build
// configuration).
inline constexpr const char* kDefaultDownloadUrl = "http://www.example.com/";
inline constexpr const char* kDefaultUploadUrl = "http://192.168.1.10/upload";
// The files' paths under CPE_ROOT.
std::string dldiag_path();
std::string uldiag_path();
std::string udpdiag_path();
}  // namespace cwmp::transfer

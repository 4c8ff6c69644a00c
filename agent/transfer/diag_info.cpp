/*
 * Stores each of the three diagnostics records as a text file of twelve lines, one field per line
 * in a fixed order, and reads it back. On writing, lines_of turns a record into its lines and
 * write_lines joins them and replaces the file. On reading, read_lines splits the start of the
 * file into complete lines and set_line stores line k into field k, parsing number fields with
 * number. The get functions clear the record first, so a field whose line is missing keeps its
 * zero value. For each record, the field order in lines_of and in set_line must be the same.
 */
#include "transfer/diag_info.h"

#include <array>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "base/file.h"
#include "base/root_path.h"
#include "base/text.h"

namespace {

using Lines = std::array<std::string, 12>;
using std::to_string;

// Turns a fixed char-array field into one line of text by way of cwmp::text::view; taking the
// array by reference keeps the field's size N.
template <std::size_t N>
std::string txt(const char (&field)[N]) {
    return std::string(cwmp::text::view(field));
}

// Only this many bytes of a file are read. A line that starts before this point but ends after it
// has no line feed in the text read, so it and every line after it are not seen.
constexpr std::size_t kReadLimit = 4096;

// A number field from its line: the leading decimal digits, kept within the
// field's range.
template <class T>
T number(std::string_view line) {
    unsigned long long v = 0;
    for (const char c : line) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<unsigned long long>(c - '0');
        // Each step is checked against the field type's maximum, so v stays far below the 64-bit
        // limit. For a uint16_t, "70000" reaches 7000 and then 70000, which is over 65535, so
        // 65535 is returned. "12ab" gives 12, and a line that starts with a non-digit gives 0.
        if (v > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
    }
    return static_cast<T>(v);
}

bool write_lines(const std::string& path, const Lines& lines) {
    std::string out;
    for (const std::string& l : lines) {
        out += l;
        out += '\n';
    }
    // Every line, the last one included, gets a line feed, so read_lines, which drops a final line
    // that has none, gets all twelve back. The file is replaced as a whole with mode 0644.
    return cwmp::file::write_atomic(path, out, 0644);
}

// The first twelve complete lines of the file (fewer when it has fewer);
// nullopt after printing why it could not be read.
std::optional<std::array<std::string_view, 12>> read_lines(const std::string& path, std::string& content,
                                                           std::size_t& count) {
    if (!cwmp::file::exists(path)) {
        std::printf("File %s not exist\n", path.c_str());
        return std::nullopt;
    }
    auto text = cwmp::file::read_prefix(path, kReadLimit);
    if (!text) {
        std::printf("Can't open file %s\n", path.c_str());
        return std::nullopt;
    }
    // A file that exists but is empty counts as a read failure, not as a record with all fields
    // missing.
    if (text->empty()) {
        std::printf("Read file %s error\n", path.c_str());
        return std::nullopt;
    }
    // content owns the bytes, and the returned string_views point into it. The caller must keep
    // content alive, unchanged, for as long as it uses the lines.
    content = std::move(*text);
    std::array<std::string_view, 12> lines{};
    count = 0;
    std::string_view rest = content;
    while (count < lines.size()) {
        const auto nl = rest.find('\n');
        if (nl == std::string_view::npos) break;  // a last line without line feed is ignored
        lines[count++] = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
    }
    return lines;
}

Lines lines_of(const dldiag_info& d) {
    // The order of this list is the file's line order. Reordering it means reordering the cases of
    // the matching set_line too.
    return {txt(d.diagnostics_state), txt(d.interface), txt(d.download_url), to_string(d.dscp),
            to_string(d.ethernet_priority), txt(d.rom_time), txt(d.bom_time), txt(d.eom_time),
            to_string(d.test_bytes_received), to_string(d.total_bytes_received), txt(d.tcp_open_request_time),
            txt(d.tcp_open_response_time)};
}

Lines lines_of(const uldiag_info& d) {
    return {txt(d.diagnostics_state), txt(d.interface), txt(d.upload_url), to_string(d.dscp),
            to_string(d.ethernet_priority), to_string(d.test_file_length), txt(d.rom_time), txt(d.bom_time),
            txt(d.eom_time), to_string(d.total_bytes_sent), txt(d.tcp_open_request_time),
            txt(d.tcp_open_response_time)};
}

Lines lines_of(const udpdiag_info& d) {
    return {to_string(d.enable), txt(d.interface), to_string(d.udp_port), txt(d.source_ip_address),
            to_string(d.echo_plus_enabled), to_string(d.echo_plus_supported), to_string(d.packets_received),
            to_string(d.packets_responded), to_string(d.bytes_received), to_string(d.bytes_responded),
            txt(d.time_first_packet_received), txt(d.time_last_packet_received)};
}

// The inverse of lines_of for a download record: line k goes into field k. Number fields are
// parsed at their own width, and any index past 11 changes nothing.
void set_line(dldiag_info& d, std::size_t k, std::string_view v) {
    using cwmp::text::copy;
    switch (k) {
    case 0: copy(d.diagnostics_state, v); break;
    case 1: copy(d.interface, v); break;
    case 2: copy(d.download_url, v); break;
    case 3: d.dscp = number<std::uint16_t>(v); break;
    case 4: d.ethernet_priority = number<std::uint16_t>(v); break;
    case 5: copy(d.rom_time, v); break;
    case 6: copy(d.bom_time, v); break;
    case 7: copy(d.eom_time, v); break;
    case 8: d.test_bytes_received = number<std::uint32_t>(v); break;
    case 9: d.total_bytes_received = number<std::uint32_t>(v); break;
    case 10: copy(d.tcp_open_request_time, v); break;
    case 11: copy(d.tcp_open_response_time, v); break;
    default: break;
    }
}

void set_line(uldiag_info& d, std::size_t k, std::string_view v) {
    using cwmp::text::copy;
    switch (k) {
    case 0: copy(d.diagnostics_state, v); break;
    case 1: copy(d.interface, v); break;
    case 2: copy(d.upload_url, v); break;
    case 3: d.dscp = number<std::uint16_t>(v); break;
    case 4: d.ethernet_priority = number<std::uint16_t>(v); break;
    case 5: d.test_file_length = number<std::uint32_t>(v); break;
    case 6: copy(d.rom_time, v); break;
    case 7: copy(d.bom_time, v); break;
    case 8: copy(d.eom_time, v); break;
    case 9: d.total_bytes_sent = number<std::uint32_t>(v); break;
    case 10: copy(d.tcp_open_request_time, v); break;
    case 11: copy(d.tcp_open_response_time, v); break;
    default: break;
    }
}

void set_line(udpdiag_info& d, std::size_t k, std::string_view v) {
    using cwmp::text::copy;
    switch (k) {
    // enable is written as a decimal uint16_t by lines_of and is read back the same way, so a
    // value such as 1 round-trips unchanged.
    case 0: d.enable = number<std::uint16_t>(v); break;
    case 1: copy(d.interface, v); break;
    case 2: d.udp_port = number<std::uint32_t>(v); break;
    case 3: copy(d.source_ip_address, v); break;
    case 4: d.echo_plus_enabled = number<std::uint16_t>(v); break;
    case 5: d.echo_plus_supported = number<std::uint16_t>(v); break;
    case 6: d.packets_received = number<std::uint32_t>(v); break;
    case 7: d.packets_responded = number<std::uint32_t>(v); break;
    case 8: d.bytes_received = number<std::uint32_t>(v); break;
    case 9: d.bytes_responded = number<std::uint32_t>(v); break;
    case 10: copy(d.time_first_packet_received, v); break;
    case 11: copy(d.time_last_packet_received, v); break;
    default: break;
    }
}

template <class Record>
int set_info(const std::string& path, const Record& r) {
    if (!write_lines(path, lines_of(r))) {
        std::printf("Can't open file %s\n", path.c_str());
        return -1;
    }
    return 0;
}

template <class Record>
int get_info(const std::string& path, Record& r) {
    // The record is reset before reading. A failed read (-1) leaves it all zeros, and a file with
    // only five complete lines fills fields 0 to 4 while the rest stay zero.
    r = Record{};
    std::string content;
    std::size_t count = 0;
    const auto lines = read_lines(path, content, count);
    if (!lines) return -1;
    for (std::size_t k = 0; k < count; ++k) set_line(r, k, (*lines)[k]);
    return 0;
}

template <class Record>
int init_info(const std::string& path, const Record& defaults, const char* failure) {
    if (!write_lines(path, lines_of(defaults))) {
        std::printf("%s", failure);
        std::fflush(stdout);
        return -1;
    }
    return 0;
}

}  // namespace

namespace cwmp::transfer {
// Each file name is fixed and is passed through sys::root_path, the same way for all three
// records.
std::string dldiag_path() { return sys::root_path("/etc/Tolvaneer/diagnostics/http_dldiag.info"); }
std::string uldiag_path() { return sys::root_path("/etc/Tolvaneer/diagnostics/http_uldiag.info"); }
std::string udpdiag_path() { return sys::root_path("/etc/Tolvaneer/diagnostics/udpechodiag.info"); }
}  // namespace cwmp::transfer

int init_dldiag_info() {
    using namespace cwmp::transfer;
    dldiag_info d;
    cwmp::text::copy(d.diagnostics_state, "None");
    cwmp::text::copy(d.download_url, kDefaultDownloadUrl);
    // The five time fields are each 32 chars in the record, so the span covers exactly one field's
    // buffer.
    for (char* t : {d.rom_time, d.bom_time, d.eom_time, d.tcp_open_request_time, d.tcp_open_response_time})
        cwmp::text::copy(std::span<char>(t, 32), kZeroTime);
    return init_info(dldiag_path(), d, "Set download diagnostics info error");
}

int init_uldiag_info() {
    using namespace cwmp::transfer;
    uldiag_info d;
    cwmp::text::copy(d.diagnostics_state, "None");
    cwmp::text::copy(d.upload_url, kDefaultUploadUrl);
    // The test length defaults to 4096. Every other number field keeps its zero from the record's
    // member initialisers.
    d.test_file_length = 4096;
    for (char* t : {d.rom_time, d.bom_time, d.eom_time, d.tcp_open_request_time, d.tcp_open_response_time})
        cwmp::text::copy(std::span<char>(t, 32), kZeroTime);
    return init_info(uldiag_path(), d, "Set upload diagnostics info error");
}

int init_udpdiag_info() {
    using namespace cwmp::transfer;
    udpdiag_info d;
    // The UDP echo record starts with enable 0, port 1500 and echo plus marked supported; its two
    // time fields get the zero time.
    d.udp_port = 1500;
    d.echo_plus_supported = 1;
    cwmp::text::copy(d.time_first_packet_received, kZeroTime);
    cwmp::text::copy(d.time_last_packet_received, kZeroTime);
    return init_info(udpdiag_path(), d, "Set UDP echo diagnostics info error");
}

// The public set and get calls differ only in the path and record type. They return 0, or -1 after
// the message from the write or read step.
int set_dldiag_info(const dldiag_info& info) { return set_info(cwmp::transfer::dldiag_path(), info); }
int set_uldiag_info(const uldiag_info& info) { return set_info(cwmp::transfer::uldiag_path(), info); }
int set_udpdiag_info(const udpdiag_info& info) { return set_info(cwmp::transfer::udpdiag_path(), info); }
int get_dldiag_info(dldiag_info& info) { return get_info(cwmp::transfer::dldiag_path(), info); }
int get_uldiag_info(uldiag_info& info) { return get_info(cwmp::transfer::uldiag_path(), info); }
int get_udpdiag_info(udpdiag_info& info) { return get_info(cwmp::transfer::udpdiag_path(), info); }

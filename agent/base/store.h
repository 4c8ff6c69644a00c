// The router's configuration store as the agent and the simulated router use
// it: the items by name, and one RAII session over the four store calls
// (open_vexta ... close_vexta). Reads clear the destination first, so an item
// the store does not hold reads as zero or empty text. Integers are kept in
// host byte order, as the router's other software reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vexta.h"

namespace cwmp::store {

// A store item number. A type of its own so that call sites name the item
// instead of writing a number.
struct Item {
    std::uint32_t id;
    constexpr bool operator==(const Item&) const = default;
};

// ---- Items (bytes; what they hold) ------------------------------------------

inline constexpr Item kFactoryResetFlag{0x300002};  // 4; 1 after a factory reset until reported
inline constexpr Item kAcsUrl{0x300005};            // 256; text
inline constexpr Item kAcsUsername{0x300006};       // 256; text
inline constexpr Item kAcsPassword{0x300007};       // 256; text
inline constexpr Item kConnReqPort{0x300011};       // 4; connection-request server port
inline constexpr Item kConnReqUsername{0x300012};   // 256; text
inline constexpr Item kConnReqPassword{0x300013};   // 256; text
inline constexpr Item kPeriodicEnable{0x300020};    // 2; periodic inform on/off
inline constexpr Item kPeriodicInterval{0x300021};  // 4; seconds
inline constexpr Item kRebootCommandKey{0x300050};  // up to 129 (32 characters, whole); text
inline constexpr Item kRebootPending{0x300051};     // 4; 1 while a Reboot is pending
inline constexpr Item kLastWanAddress{0x300060};    // 4; last known WAN IPv4 address, raw bytes
inline constexpr Item kAllowBasicOverHttp{0x300070};  // 4; 1: file servers may get Basic credentials over plain http
inline constexpr Item kMaxMessageSize{0x300071};    // 4; largest HTTP message to or from the ACS, bytes (0: default)
inline constexpr Item kFlashSize{0x80004002};       // 4
inline constexpr Item kWanStatus{0x80010007};       // 4; main WAN connection, 2 = connected
inline constexpr Item kWanAddress{0x80010002};      // 4; its IPv4 address, raw bytes
inline constexpr Item kExtraText{0x80300110};       // 36; text kept in line 7 of agent.conf
inline constexpr Item kRestartFlag{0x80300290};     // 4; 0 means the device has just booted

// Piece n of the mirrored attribute file (after the last piece, the next
// item holds the end mark), in a range of its own: the pieces of a big file
// once ran over the reboot key, the WAN address and the download state.
inline constexpr std::uint32_t kAttrMirrorFirst = 0x301000;
inline constexpr std::uint32_t kAttrMirrorItems = 0x1000;  // pieces and the end mark
constexpr Item attr_piece(std::uint32_t n) { return Item{kAttrMirrorFirst + n}; }

// The download state record as earlier versions kept it, fields 0 to 10
// (read once at start-up and carried over into kDownloadRecord).
inline constexpr std::uint32_t kDownloadStateFields = 11;
constexpr Item download_state(std::uint32_t field) { return Item{0x300100 + field}; }
// The download state record, one item written whole (state/dl_conf.h).
inline constexpr Item kDownloadRecord{0x300110};
// The TransferCompletes owed to the ACS besides the download's, one item
// written whole (state/owed_transfers.h).
inline constexpr Item kOwedTransfers{0x300111};

// WAN connection k + 1 enabled (k = 0..7).
inline constexpr std::uint32_t kWanEnableCount = 8;
constexpr Item wan_enable(std::uint32_t k) { return Item{0x410101 + 0x10 * k}; }

// Status (2 = connected) and IPv4 address of further WAN connection i
// (i = 0..15).
inline constexpr std::uint32_t kMoreWanCount = 16;
constexpr Item more_wan_status(std::uint32_t i) { return Item{0x80010160 + i}; }
constexpr Item more_wan_address(std::uint32_t i) { return Item{0x80010110 + i}; }

// ---- The item map -------------------------------------------------------------

// Every item or range of items the agent and the simulated router use, first
// to last; checked below (at build time) never to overlap, so that no item
// can overwrite another.
struct ItemRange {
    const char* what;
    std::uint32_t first;
    std::uint32_t last;
};
inline constexpr ItemRange kItemMap[] = {
    {"factory-reset flag", 0x300002, 0x300002},
    {"ACS URL, user name, password", 0x300005, 0x300007},
    {"connection-request port, user name, password", 0x300011, 0x300013},
    {"periodic inform enable, interval", 0x300020, 0x300021},
    {"reboot command key, reboot pending", 0x300050, 0x300051},
    {"last known WAN address", 0x300060, 0x300060},
    {"Basic credentials to file servers over plain http allowed", 0x300070, 0x300070},
    {"largest HTTP message to or from the ACS", 0x300071, 0x300071},
    {"download state record of earlier versions (fields 0 to 10)", 0x300100, 0x300100 + kDownloadStateFields - 1},
    {"download state record", 0x300110, 0x300110},
    {"TransferCompletes owed", 0x300111, 0x300111},
    {"attribute file mirror (pieces and end mark)", kAttrMirrorFirst, kAttrMirrorFirst + kAttrMirrorItems - 1},
    {"WAN connections enabled", 0x410101, 0x410101 + 0x10 * (kWanEnableCount - 1)},
    {"flash size", 0x80004002, 0x80004002},
    {"main WAN connection address", 0x80010002, 0x80010002},
    {"main WAN connection status", 0x80010007, 0x80010007},
    {"further WAN connection addresses", 0x80010110, 0x80010110 + kMoreWanCount - 1},
    {"further WAN connection status", 0x80010160, 0x80010160 + kMoreWanCount - 1},
    {"extra text of agent.conf", 0x80300110, 0x80300110},
    {"restart flag", 0x80300290, 0x80300290},
};

constexpr bool item_map_is_disjoint() {
    for (std::size_t i = 0; i < std::size(kItemMap); ++i) {
        if (kItemMap[i].first > kItemMap[i].last) return false;
        for (std::size_t j = i + 1; j < std::size(kItemMap); ++j)
            if (kItemMap[i].first <= kItemMap[j].last && kItemMap[j].first <= kItemMap[i].last) return false;
    }
    return true;
}
static_assert(item_map_is_disjoint(), "two store items or ranges overlap");

// ---- Session ----------------------------------------------------------------

// One use of the store: opened on construction, closed on destruction. A
// session that could not open the store reads everything as cleared and
// fails every write.
class Session {
public:
    Session() : h_(open_vexta(0, 0)) {}
    ~Session() { close_vexta(h_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool ok() const { return h_ != nullptr; }

    // Raw block: dst is cleared, then filled with what the store holds.
    void read(Item item, std::span<unsigned char> dst, int flags);
    void read(Item item, std::span<char> dst, int flags);
    std::vector<unsigned char> read_bytes(Item item, std::size_t len, int flags);
    // What the store holds for the item, at most max bytes, at its stored
    // length (empty when cleared or unreadable).
    std::vector<unsigned char> read_stored(Item item, std::size_t max, int flags);
    std::int32_t read_i32(Item item, int flags);
    std::uint16_t read_u16(Item item, int flags);
    // A text item of at most len bytes, up to its first NUL.
    std::string read_text(Item item, std::size_t len, int flags);
    // A time, seconds since 1970: 8 bytes, host order; an item still in the
    // 4-byte form of earlier versions reads as that signed 32-bit value.
    std::int64_t read_time(Item item, int flags);

    // False when the store did not take the value.
    [[nodiscard]] bool write(Item item, std::span<const unsigned char> data, int flags);
    [[nodiscard]] bool write_i32(Item item, std::int32_t v, int flags);
    [[nodiscard]] bool write_u16(Item item, std::uint16_t v, int flags);
    [[nodiscard]] bool write_time(Item item, std::int64_t v, int flags);
    // The text and its terminating NUL.
    [[nodiscard]] bool write_text(Item item, std::string_view text, int flags);

private:
    vexta_handle* h_;
};

}  // namespace cwmp::store

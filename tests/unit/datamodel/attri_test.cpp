// The attribute store attri.conf, its recovery copy and its mirror in the
// configuration store.
#include "datamodel_fixture.h"

#include <gmock/gmock.h>

#include "base/store.h"
#include "base/text.h"
#include "datamodel/param_attri.h"
#include "vexta.h"

namespace {

using ::testing::ElementsAre;
using namespace dmtest;
namespace dm = cwmp::datamodel;

// The file image written by hand: big-endian count, then per record the
// name in 260 bytes, the notification big-endian, the access list in 68.
std::string image(std::initializer_list<std::tuple<std::string, int, std::string>> records) {
    std::string out;
    // Appends four bytes, most significant first, so a count of 2 is written as 00 00 00 02. Each
    // record therefore takes 260 + 4 + 68 = 332 bytes after the 4-byte count.
    auto be32 = [&out](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
    };
    be32(static_cast<std::uint32_t>(records.size()));
    for (const auto& [name, noti, access] : records) {
        out += name + std::string(260 - name.size(), '\0');
        be32(static_cast<std::uint32_t>(noti));
        out += access + std::string(68 - access.size(), '\0');
    }
    return out;
}

// Collects only the names, so record order can be compared with ElementsAre.
std::vector<std::string> names(const std::vector<TR_param_attr>& records) {
    std::vector<std::string> out;
    for (const TR_param_attr& r : records) out.emplace_back(r.name);
    return out;
}

class AttriTest : public DataModelTest {
protected:
    // A missing file reads as "<missing>", so it can never compare equal to an empty or zero-count
    // image.
    std::string file() const { return cwmp::file::read_all(attri_conf_path).value_or("<missing>"); }
    // count starts at -1 so that a read which never sets it fails the size comparison.
    std::vector<TR_param_attr> all() {
        int count = -1;
        std::vector<TR_param_attr> records;
        EXPECT_EQ(read_attr_conf(dm::kAttrAll, count, &records), 0);
        EXPECT_EQ(count, static_cast<int>(records.size()));
        return records;
    }
    void add(const std::string& name, int noti = 1, const std::string& access = "Subscriber") {
        ASSERT_EQ(edit_attri_conf(dm::kAttrAdd, dm::make_attr(name, noti, access), 0), 0) << log();
    }
};

// A fresh store holds only a zero count. Notification values of -1 and 258 read back exactly,
// which shows the field keeps a full signed 32-bit value and not a single byte. Read mode 7 is
// refused.
TEST_F(AttriTest, FileLayoutIsExact) {
    ASSERT_EQ(init_attr(), 0);
    EXPECT_EQ(file(), std::string(4, '\0'));
    add("InternetGatewayDevice.DeviceInfo.ProvisioningCode", 2);
    add("Device.DeviceInfo.Manufacturer", 1, "");
    EXPECT_EQ(file(), image({{"InternetGatewayDevice.DeviceInfo.ProvisioningCode", 2, "Subscriber"},
                             {"Device.DeviceInfo.Manufacturer", 1, ""}}));
    EXPECT_EQ(file().size(), 4u + 2 * dm::kAttrRecordSize);

    // Hand-written files read back field by field.
    ASSERT_TRUE(cwmp::file::write_atomic(attri_conf_path, image({{"A.B", -1, "x"}, {"A.C", 258, "yz"}})));
    const auto r = all();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_STREQ(r[0].name, "A.B");
    EXPECT_EQ(r[0].noti, -1);
    EXPECT_STREQ(r[0].access_list, "x");
    EXPECT_EQ(r[1].noti, 258);
    EXPECT_STREQ(r[1].access_list, "yz");
    int count = 0;
    EXPECT_EQ(read_attr_conf(dm::kAttrCount, count, nullptr), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(read_attr_conf(7, count, nullptr), -1);
}

// Indexes are zero-based: deleting index 1 removes A.b, and param_in_attri_conf("A.d") returns its
// position 2.
TEST_F(AttriTest, EditsKeepTheRemainingRecordsInOrder) {
    ASSERT_EQ(init_attr(), 0);
    EXPECT_EQ(init_attr(), 0);  // an existing file is kept
    EXPECT_TRUE(all().empty());
    add("A.a");
    add("A.b");
    add("A.c");
    ASSERT_EQ(edit_attri_conf(dm::kAttrDelete, {}, 1), 0);
    add("A.d");
    EXPECT_THAT(names(all()), ElementsAre("A.a", "A.c", "A.d"));

    // kAttrChange replaces only the notification and the access list; the record keeps its name
    // "A.c" and the name "ignored" is dropped.
    ASSERT_EQ(edit_attri_conf(dm::kAttrChange, dm::make_attr("ignored", 0, "Other"), 1), 0);
    EXPECT_EQ(file(), image({{"A.a", 1, "Subscriber"}, {"A.c", 0, "Other"}, {"A.d", 1, "Subscriber"}}));

    EXPECT_EQ(param_in_attri_conf("A.d"), 2);
    // Names must match whole: the prefix "A." is not found and yields -2, which is different from
    // the -1 returned for an unreadable file.
    EXPECT_EQ(param_in_attri_conf("A."), -2);
    EXPECT_TRUE(logged("Parameter: A. is not in attri.conf\n"));

    const std::string before = file();
    // With three records, index 3 is out of range. Index -1 and operation 9 are refused too, and
    // the file stays byte for byte as it was.
    EXPECT_EQ(edit_attri_conf(dm::kAttrDelete, {}, 3), -1);
    EXPECT_EQ(edit_attri_conf(dm::kAttrChange, dm::make_attr("A.a", 2, ""), -1), -1);
    EXPECT_EQ(edit_attri_conf(9, {}, 0), -1);
    EXPECT_TRUE(logged("Invalid operation!\n"));
    EXPECT_EQ(file(), before);
}

// kAttrAll replaces the whole file. kAttrCount rewrites only the count and leaves the record bytes
// in place, so the file is still 4 + 332 bytes long. A count larger than the vector is refused.
TEST_F(AttriTest, WholeFileAndCountWrites) {
    ASSERT_EQ(init_attr(), 0);
    add("A.a");
    add("A.b");
    const std::vector<TR_param_attr> one{dm::make_attr("B.x", 2, "Subscriber")};
    ASSERT_EQ(write_attr_conf(dm::kAttrAll, 1, one), 0);
    EXPECT_EQ(file(), image({{"B.x", 2, "Subscriber"}}));  // nothing of the old content left
    ASSERT_EQ(write_attr_conf(dm::kAttrCount, 0, {}), 0);
    EXPECT_EQ(file().substr(0, 4), std::string(4, '\0'));
    EXPECT_EQ(file().size(), 4u + dm::kAttrRecordSize);
    EXPECT_EQ(write_attr_conf(dm::kAttrAll, 2, one), -1);
}

TEST_F(AttriTest, DamagedFilesAreReportedNotRead) {
    struct Case {
        std::string content;
        const char* message;
    };
    // A 2-byte file cannot hold the count. Setting byte 3 of a one-record image to 3 claims three
    // records where only one exists, and 0xffffffff claims far more records than the file holds.
    const Case cases[] = {
        {std::string("\0\0", 2), "Can not read the number of attributes form the config file\n"},
        {image({{"A.a", 1, ""}}).replace(3, 1, "\3"), "Can not read attribute form attr_conf\n"},
        {std::string("\xff\xff\xff\xff", 4), "Can not read attribute form attr_conf\n"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(cwmp::file::write_atomic(attri_conf_path, c.content));
        int count = 0;
        std::vector<TR_param_attr> records;
        EXPECT_EQ(read_attr_conf(dm::kAttrAll, count, &records), -1);
        EXPECT_TRUE(logged(c.message)) << c.message;
        // A damaged file makes the lookup return -1, not the -2 used for a missing name.
        EXPECT_EQ(param_in_attri_conf("A.a"), -1);
    }
}

// backup_attri_conf copies the store to aattri.conf. When attri.conf is lost, the read restores it
// from that copy, so A.b, which was added after the backup, is gone. With both files gone, the
// read fails.
TEST_F(AttriTest, LostFileIsRecoveredFromTheStartUpCopy) {
    ASSERT_EQ(init_attr(), 0);
    add("A.a");
    ASSERT_TRUE(dm::backup_attri_conf());
    EXPECT_EQ(dm::attri_copy_path(), conf_ + "aattri.conf");
    EXPECT_EQ(cwmp::file::read_all(conf_ + "aattri.conf"), file());
    add("A.b");

    ASSERT_EQ(::unlink(attri_conf_path.c_str()), 0);
    EXPECT_THAT(names(all()), ElementsAre("A.a"));
    EXPECT_TRUE(logged("open attr_conf file failed\n"));
    EXPECT_TRUE(logged("after rm and cp attri.conf it can open the attri.conf\n"));
    EXPECT_EQ(file(), image({{"A.a", 1, "Subscriber"}}));

    ASSERT_EQ(::unlink(attri_conf_path.c_str()), 0);
    ASSERT_EQ(::unlink((conf_ + "aattri.conf").c_str()), 0);
    int count = 0;
    EXPECT_EQ(read_attr_conf(dm::kAttrCount, count, nullptr), -1);
    EXPECT_TRUE(logged("after rm and cp attri.conf it cann't open the attri.conf\n"));
}

TEST_F(AttriTest, DeletingAnInstanceRemovesOnlyTheRecordsBelowIt) {
    ASSERT_EQ(init_attr(), 0);
    for (const char* n : {"InternetGatewayDevice.Layer3Forwarding.Forwarding.1.Enable",
                          "InternetGatewayDevice.Layer3Forwarding.Forwarding.10.Enable",
                          "InternetGatewayDevice.Layer3Forwarding.Forwarding.1.DestIPAddress",
                          "InternetGatewayDevice.Services.VoiceService.1.Name",
                          "Device.Services.VoiceService.1.Name"})
        add(n);

    ASSERT_EQ(del_attri_conf("InternetGatewayDevice.Layer3Forwarding.Forwarding.1."), 0);
    ASSERT_EQ(del_attri_conf("Device.Services.VoiceService.1."), 0);
    EXPECT_THAT(names(all()), ElementsAre("InternetGatewayDevice.Layer3Forwarding.Forwarding.10.Enable",
                                          "InternetGatewayDevice.Services.VoiceService.1.Name"));

    const std::string before = file();
    // A path that matches nothing, including the empty path, returns 0, logs the message and
    // leaves the file as it was.
    EXPECT_EQ(del_attri_conf("Device.Services.VoiceService.2."), 0);
    EXPECT_EQ(del_attri_conf(""), 0);
    EXPECT_TRUE(logged("doesn't have any this object parameter ,so doesn't need delete any path in attr.conf!\n"));
    EXPECT_EQ(file(), before);
}

// One character over kMaxAccessList is refused on both add and change, and set_access_list refuses
// it as well, leaving the earlier value in the node.
TEST_F(AttriTest, AccessListsLongerThanTheNodeHoldsAreRefused) {
    ASSERT_EQ(init_attr(), 0);
    const std::string fits(dm::kMaxAccessList, 'a');
    const std::string too_long(dm::kMaxAccessList + 1, 'a');
    add("A.a", 1, fits);
    EXPECT_EQ(edit_attri_conf(dm::kAttrAdd, dm::make_attr("A.b", 1, too_long), 0), -1);
    EXPECT_EQ(edit_attri_conf(dm::kAttrChange, dm::make_attr("A.a", 1, too_long), 0), -1);
    EXPECT_TRUE(logged("Access list longer than 65 characters refused\n"));
    EXPECT_EQ(file(), image({{"A.a", 1, fits}}));

    TR_param p;
    EXPECT_TRUE(dm::set_access_list(p, fits));
    EXPECT_FALSE(dm::set_access_list(p, too_long));
    EXPECT_EQ(std::string(p.access_list), fits);
}

// Records whose names start with InternetGatewayDevice. land in the TR-098 tree and those starting
// with Device. land in the TR-181 tree, including a notification of 0 and an empty access list.
TEST_F(AttriTest, StartUpAppliesTheRecordsOfEachTree) {
    ASSERT_TRUE(cwmp::file::write_atomic(
        attri_conf_path, image({{"InternetGatewayDevice.DeviceInfo.ProvisioningCode", 2, "Subscriber,Operator"},
                                {"Device.DeviceInfo.Manufacturer", 1, ""},
                                {"InternetGatewayDevice.DeviceInfo.Manufacturer", 0, "Subscriber"}})));
    load_fixture_trees();
    const TR_param* pc = param_search("InternetGatewayDevice.DeviceInfo.ProvisioningCode").param;
    EXPECT_EQ(pc->noti, 2);
    EXPECT_STREQ(pc->access_list, "Subscriber,Operator");
    EXPECT_EQ(param_search("InternetGatewayDevice.DeviceInfo.Manufacturer").param->noti, 0);
    const TR_param* m181 = param_search("Device.DeviceInfo.Manufacturer").param;
    EXPECT_EQ(m181->noti, 1);
    EXPECT_STREQ(m181->access_list, "");
}

// Start-up fails on a name the tree does not have, on an object path where a parameter is
// expected, on an access list of 66 characters, and on a file too short to hold the count. j in
// the message shows which tree was being filled.
TEST_F(AttriTest, StartUpFailsOnRecordsTheTreesCannotTake) {
    struct Case {
        std::string file;
        const char* message;
    };
    const Case cases[] = {
        {image({{"InternetGatewayDevice.DeviceInfo.Nothing", 1, ""}}),
         "Do not find match parameter j=0 [j=0(tr098) j=1(tr181)]"},
        {image({{"Device.DeviceInfo.", 1, ""}}), "Do not find match parameter j=1 [j=0(tr098) j=1(tr181)]"},
        {image({{"Device.DeviceInfo.Manufacturer", 1, std::string(66, 'a')}}),
         "Access list of Device.DeviceInfo.Manufacturer is longer than 65 characters\n"},
        {std::string("\0\0", 2), "Can not read the config file j=0 [j=0(tr098) j=1(tr181)]\n"},
    };
    // The definition files and the plug-in are set up once; each case only replaces attri.conf
    // before init_object_tree runs again.
    copy_fixture("param.xml");
    copy_fixture("param_tr181.xml");
    ASSERT_TRUE(install_plugin());
    for (const Case& c : cases) {
        ASSERT_TRUE(cwmp::file::write_atomic(attri_conf_path, c.file));
        EXPECT_EQ(init_object_tree(), -1) << c.message;
        EXPECT_TRUE(logged(c.message)) << c.message;
    }
}

// The mirror needs a configuration store that keeps what is written.
class AttriMirrorTest : public AttriTest {
protected:
    // back is zero-filled, so a failed read leaves an empty string. The 6-byte probe, including
    // its NUL, fits in 8 bytes and decides whether the store keeps values at all.
    void SetUp() override {
        AttriTest::SetUp();
        vexta_handle* h = open_vexta(0, 0);
        const char probe[] = "probe";
        char back[8] = {};
        if (h != nullptr) {
            (void)write_vexta(h, cwmp::store::attr_piece(0).id, probe, sizeof probe, 0);
            (void)read_vexta(h, cwmp::store::attr_piece(0).id, back, sizeof back, 0);
            close_vexta(h);
        }
        if (std::string(back) != probe) GTEST_SKIP() << "the configuration store does not keep values";
    }

    // Pieces from the first mirror item up to the first empty one; `pieces`
    // counts them.
    std::string mirror(int& pieces) {
        // Reads consecutive items starting at the first mirror id, each up to one piece long, and
        // stops at the first read that returns no bytes.
        std::string out;
        pieces = 0;
        vexta_handle* h = open_vexta(0, 0);
        for (unsigned item = cwmp::store::attr_piece(0).id;; ++item) {
            std::vector<char> buf(dm::kAttrMirrorPiece);
            const int n = read_vexta(h, item, buf.data(), static_cast<int>(buf.size()), 0);
            if (n <= 0) break;
            out.append(buf.data(), static_cast<std::size_t>(n));
            ++pieces;
        }
        close_vexta(h);
        return out;
    }

    // Writes junk into an item, so a test can show that a later rewrite ends the mirror before
    // that item.
    void seed_stale(unsigned item) {
        vexta_handle* h = open_vexta(0, 0);
        const char junk[] = "stale";
        (void)write_vexta(h, item, junk, sizeof junk, 0);
        close_vexta(h);
    }
};

// Piece 1 is seeded before init_attr, and afterwards the mirror reads as one piece of four zero
// bytes; without an end mark, "stale" would have been read as a second piece.
TEST_F(AttriMirrorTest, EveryRewriteIsMirroredInPiecesWithAnEndMark) {
    int pieces = 0;
    seed_stale(cwmp::store::attr_piece(1).id);
    ASSERT_EQ(init_attr(), 0);
    EXPECT_EQ(mirror(pieces), std::string(4, '\0'));
    EXPECT_EQ(pieces, 1);

    // Five records make 4 + 5 × 332 = 1664 bytes, and the mirror is still two pieces long.
    for (const char* n : {"A.a", "A.b", "A.c", "A.d"}) add(n);  // 1332 bytes: two pieces
    add("A.e");
    EXPECT_EQ(mirror(pieces), file());
    EXPECT_EQ(pieces, 2);

    // Every rewrite is mirrored, whether it deletes a record or changes one, even a change with an
    // empty name. Deleting "A." removes all five records and shrinks the mirror back to a single
    // piece.
    ASSERT_EQ(edit_attri_conf(dm::kAttrDelete, {}, 0), 0);
    ASSERT_EQ(edit_attri_conf(dm::kAttrChange, dm::make_attr("", 2, "x"), 0), 0);
    EXPECT_EQ(mirror(pieces), file());
    ASSERT_EQ(del_attri_conf("A."), 0);
    EXPECT_EQ(mirror(pieces), std::string(4, '\0'));
    EXPECT_EQ(pieces, 1);
}

// A big attribute file once ran its mirror over the reboot key (from 96
// records), the WAN address and the download state. Its pieces have a range
// of their own now, and a file too big for it is refused whole.
TEST_F(AttriMirrorTest, TheMirrorStaysInItsOwnRange) {
    // These items are written before the attribute store grows, so reading them back afterwards
    // shows the mirror never wrote over them.
    const std::pair<cwmp::store::Item, std::string> others[] = {
        {cwmp::store::kRebootCommandKey, "reboot-key"},
        {cwmp::store::kLastWanAddress, "wan"},
        {cwmp::store::download_state(0), "0"},
    };
    {
        cwmp::store::Session st;
        for (const auto& [item, value] : others) ASSERT_TRUE(st.write_text(item, value, 0));
    }
    ASSERT_EQ(init_attr(), 0);
    std::vector<TR_param_attr> records;
    for (int i = 0; i < 700; ++i) records.push_back(dm::make_attr("A.p" + std::to_string(i), 1, "Subscriber"));
    ASSERT_EQ(write_attr_conf(dm::kAttrAll, static_cast<int>(records.size()), records), 0);
    int pieces = 0;
    EXPECT_EQ(mirror(pieces), file());
    // 700 records make 4 + 700 × 332 = 232404 bytes; the expected piece count is that size divided
    // by the piece size, rounded up.
    EXPECT_EQ(pieces, static_cast<int>((file().size() + dm::kAttrMirrorPiece - 1) / dm::kAttrMirrorPiece));
    {
        cwmp::store::Session st;
        // The item id is printed in hex in the failure message.
        for (const auto& [item, value] : others) EXPECT_EQ(st.read_text(item, 64, 0), value) << std::hex << item.id;
    }
    // One record more than the range holds: refused, the file as it was.
    const std::string before = file();
    // kMaxAttrRecords + 1 records are refused as a whole; the file keeps its earlier content and
    // is not cut short.
    records.assign(dm::kMaxAttrRecords + 1, dm::make_attr("A.x", 1, "Subscriber"));
    EXPECT_EQ(write_attr_conf(dm::kAttrAll, static_cast<int>(records.size()), records), -1);
    EXPECT_EQ(file(), before);
}

}  // namespace

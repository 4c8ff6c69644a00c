// MD5, SHA-1, HMAC-SHA1 and Base64 against the published test vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/md5.h"
#include "base/sha1.h"

namespace {

using cwmp::crypto::to_hex;

// Lower-case hex, the form the expected digests are written in; to_hex with true gives upper case,
// as HmacSha1 checks below.
std::string md5_hex(std::string_view s) { return to_hex(cwmp::crypto::md5(s)); }

struct HashCase {
    std::string input;
    const char* digest;
};

TEST(Md5, Rfc1321TestSuite) {
    const HashCase cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // The input is printed in quotes so a failure on the empty string is still readable.
    for (const auto& c : cases) EXPECT_EQ(md5_hex(c.input), c.digest) << '"' << c.input << '"';
}

// Block boundaries are where incremental hashing goes wrong: feed the same
// text in pieces of every size and compare with the one-shot digest.
TEST(Md5, PiecewiseUpdatesMatchOneShot) {
    std::string text;
    // 300 bytes cycling through a to z; each length below takes a prefix of this same text.
    for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>('a' + i % 26));
    // Lengths around the 64-byte block: 55 is the longest message whose padding and 8-byte length
    // fit in one block, 56 spills into a second, and 119 and 120 are the same edge one block
    // later.
    for (std::size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
        const std::string_view whole(text.data(), len);
        // Piece sizes 1, 4, 7 up to 70 include 64 itself, so whole-block updates and pieces
        // straddling blocks both occur; substr clips the last piece to what is left.
        for (std::size_t piece = 1; piece <= 70; piece += 3) {
            MD5_CTX ctx;
            MD5Init(ctx);
            for (std::size_t off = 0; off < len; off += piece) MD5Update(ctx, whole.substr(off, piece));
            MD5Digest d;
            MD5Final(d, ctx);
            EXPECT_EQ(to_hex(d), md5_hex(whole)) << "len " << len << " piece " << piece;
        }
    }
}

TEST(Sha1, Rfc3174Vectors) {
    // A million bytes here and 640 from ten copies of a 64-byte string below; failures print only
    // the size, as these inputs are too long to show.
    std::string million_a(1000000, 'a');
    std::string repeated;
    for (int i = 0; i < 10; ++i) repeated += "0123456701234567012345670123456701234567012345670123456701234567";
    const HashCase cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {million_a, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {repeated, "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(cwmp::crypto::sha1(c.input)), c.digest) << c.input.size();
}

TEST(Sha1, PiecewiseUpdatesMatchOneShot) {
    std::string text(200, 'x');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
    const auto whole = cwmp::crypto::sha1(text);
    // Every piece size from 1 to 65, so the block size 64 and one past it are both covered.
    for (std::size_t piece = 1; piece <= 65; ++piece) {
        cwmp::crypto::Sha1 s;
        for (std::size_t off = 0; off < text.size(); off += piece) s.update(std::string_view(text).substr(off, piece));
        EXPECT_EQ(s.finish(), whole) << piece;
    }
}

TEST(HmacSha1, Rfc2202Vectors) {
    struct Case {
        std::string key;
        std::string data;
        const char* mac;
    };
    std::string key4;
    for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
    // The two 80-byte keys are longer than SHA-1's 64-byte block, so HMAC hashes them first; the
    // other keys are used as they are.
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {key4, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(cwmp::crypto::hmac_sha1(c.key, c.data)), c.mac) << c.data;
    // The UDP connection-request signature is compared in upper case.
    EXPECT_EQ(to_hex(cwmp::crypto::hmac_sha1("Jefe", "what do ya want for nothing?"), true),
              "EFFCDF6AE5EB2FA2D27416D5F184DF9C259A7C79");
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, enc] : cases) {
        EXPECT_EQ(cwmp::crypto::base64_encode(std::string_view(plain)), enc);
        // 16 bytes hold the longest encoding here, 8 characters, with its NUL; Base64Enc's result
        // is the length without the NUL.
        char out[16];
        const std::string_view p(plain);
        EXPECT_EQ(Base64Enc(out, cwmp::crypto::as_bytes(p)), static_cast<int>(std::strlen(enc)));
        EXPECT_STREQ(out, enc);
        const auto dec = cwmp::crypto::base64_decode(enc);
        ASSERT_TRUE(dec.has_value()) << enc;
        EXPECT_EQ(*dec, plain);
    }
}

TEST(Base64, EncoderNeverWritesPastItsBuffer) {
    char out[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    // "foobar" needs 8 characters and a NUL.
    EXPECT_EQ(Base64Enc(std::span<char>(out, 8), cwmp::crypto::as_bytes("foobar")), -1);
    // On failure the buffer is left holding the empty string.
    EXPECT_EQ(out[0], '\0');
    // Five bytes are exactly enough for "Zm9v" and its NUL.
    EXPECT_EQ(Base64Enc(std::span<char>(out, 5), cwmp::crypto::as_bytes("foo")), 4);
    EXPECT_STREQ(out, "Zm9v");
}

TEST(Base64, DecoderRefusesMalformedText) {
    // Refused: missing or extra padding, padding inside the text, blanks and line feeds, leftover
    // bits that are not zero as in Zh== and Zm9=, and a character outside the alphabet.
    for (const char* bad : {"Zg=", "Zg", "Z===", "====", "Zg==Zg==", "Zm9v YmFy", "Zm9\n", "Zh==", "Zm9=", "Zm-v"})
        EXPECT_FALSE(cwmp::crypto::base64_decode(bad).has_value()) << bad;
    // All 256 byte values survive an encode and decode round trip.
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(cwmp::crypto::base64_decode(cwmp::crypto::base64_encode(all)), all);
}

}  // namespace

/*
 * These tests pin the byte layout of the control block, a memory-mapped file of five zones, and
 * the protocol between its writer and its readers. The writer creates the block, fills in
 * configuration and core data, and then calls finish, which puts the magic in place and makes the
 * file acceptable to readers. Readers open the same path and get null for a block that is
 * unfinished, stale, too short or inconsistent. Fixed offsets are written out as numbers, because
 * programs outside this process read the file by position.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "temp_dir.h"
#include "vyn_conf.h"
#include "vyn_ctl_block.h"
#include "vyn_mmap.h"

namespace {

constexpr int64_t kNow = 1709618828;

// Copies the bytes out, so the pointer needs no alignment; the value is read in the host's byte
// order.
uint32_t u32_at(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// A file that cannot be opened gives an empty string, on which a later substr at a large offset
// throws instead of passing quietly.
std::string file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

TEST(CtlBlock, LayoutOfTheDefaultBlock) {
    // The default instance: 8192 nodes, 16384-byte payload blocks, no packet-filter workers.
    vyn_ctl_layout l{};
    ASSERT_TRUE(vyn_ctl_block_layout(16384, 8192, 0, &l));
    // The middle term is two payload blocks of 16384 + 4 bytes, and the last is 8192 node records
    // of 8808 bytes.
    EXPECT_EQ(l.size, 70924u + 32776u + 72155136u);
    // The status zone follows the core zone: 28304 + 4 + 75360 = 103668. Its own 4-byte size word
    // and 8 bytes then put the node zone at 103680.
    EXPECT_EQ(l.status_offset, 103668u);
    EXPECT_EQ(l.node_offset, 103680u);
    EXPECT_EQ(l.core_zone_size, 42584u + 32776u);
    EXPECT_EQ(l.node_zone_size, 8808u * 8192 + 16);

    ASSERT_TRUE(vyn_ctl_block_layout(1400, 4, 3, &l));
    // Payload blocks come in pairs, one pair more than there are workers: 3 workers give 2 * 4
    // blocks of 1400 + 4 bytes.
    EXPECT_EQ(l.size, 70924u + 2 * 4 * 1404 + 8808 * 4);
    EXPECT_EQ(l.status_offset, 70892u + 2 * 4 * 1404);
    // 600000 * 8808 is 5284800000, more than a 32-bit size can hold, so the layout is refused
    // rather than wrapped.
    EXPECT_FALSE(vyn_ctl_block_layout(16384, 600000, 0, &l));  // NODE zone size overflows
}

TEST(CtlBlock, BuiltZoneByZoneAndReadBack) {
    use_utc();
    FakeClock clock(kNow);
    TempDir dir;
    const std::string path = dir.file("vyn.map");
    vyn_ctl_block *b = vyn_ctl_block_create(path.c_str(), 1400, 4, 1);
    ASSERT_NE(b, nullptr);
    vyn_ctl_layout l{};
    ASSERT_TRUE(vyn_ctl_block_layout(1400, 4, 1, &l));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), l.size);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const uint8_t *base = b->base;
    // Zones lie end to end. A size leaves out the 4-byte size word before it, so 1024 + 4 + 16 =
    // 1044 and 1044 + 4 + 27256 = 28304.
    const uint32_t offsets[] = {1024, 1044, 28304, l.status_offset, l.node_offset};
    const uint32_t sizes[] = {16, 27256, l.core_zone_size, 8, l.node_zone_size};
    for (int z = 0; z < 5; z++) {
        // The zone table starts at byte 8 with one 4-byte offset per zone; the zone's size is the
        // first word at that offset.
        EXPECT_EQ(u32_at(base + 8 + 4 * z), offsets[z]) << z;
        EXPECT_EQ(u32_at(base + offsets[z]), sizes[z]) << z;
    }
    EXPECT_EQ(memcmp(base + 1028, "VYN Ver1.4.5.a\0\0", 16), 0);
    EXPECT_EQ(memcmp(base + 1048, "CONF\0\0\0\0", 8), 0);
    EXPECT_EQ(memcmp(base + l.node_offset + 4, "NODE\0\0\0\0", 8), 0);
    EXPECT_EQ(vyn_ctl_block_node_capacity(b), 4u);
    EXPECT_EQ(vyn_ctl_block_node_count(b), 4u);
    // Records start after the size word and a 16-byte zone header, the same 16 that the node zone
    // size adds to the records.
    EXPECT_EQ(vyn_ctl_block_node_records(b), base + l.node_offset + 4 + 16);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(b->core), base + 28308);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(vyn_ctl_block_conf(b)), base + 1056);

    // Not finished yet: no magic, and a reader gets nothing.
    EXPECT_EQ(base[0], 0);
    EXPECT_EQ(vyn_get_ctl_block(path.c_str(), 0), nullptr);

    b->core->node_id = 77;
    // The count may be lower than the capacity of 4 the block was created with; the reader below
    // sees 2.
    vyn_ctl_block_set_node_count(b, 2);
    vyn_ctl_block_build_finish(b);
    EXPECT_EQ(memcmp(base, "VYN", 3), 0);
    EXPECT_EQ(vyn_ctl_block_heartbeat(b), static_cast<uint64_t>(kNow));

    vyn_ctl_block *r = vyn_get_ctl_block(path.c_str(), 1);
    ASSERT_NE(r, nullptr);
    // The unary plus yields a temporary, so the assertion binds its reference to that and not to
    // the field itself.
    EXPECT_EQ(+r->core->node_id, 77u);
    EXPECT_EQ(vyn_ctl_block_node_count(r), 2u);
    EXPECT_EQ(vyn_ctl_block_heartbeat(r), static_cast<uint64_t>(kNow));
    vyn_ctl_block_release(r);

    vyn_ctl_block_release(b);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);  // the file stays for outside readers
}

TEST(CtlBlock, ReaderChecksTheHeartbeat) {
    FakeClock clock(kNow);
    TempDir dir;
    const std::string path = dir.file("vyn.map");
    vyn_ctl_block *b = vyn_ctl_block_create(path.c_str(), 1400, 2, 0);
    ASSERT_NE(b, nullptr);
    vyn_ctl_block_build_finish(b);
    vyn_ctl_block_release(b);

    struct {
        int64_t later;
        int check;
        // The heartbeat was written at kNow. With the check on, an age of 14 seconds passes and 15
        // does not, and a heartbeat one second in the future is refused as well. With the check
        // off, age does not matter.
        bool found;
    } cases[] = {{0, 1, true},   {14, 1, true}, {15, 1, false},
                 {20, 1, false}, {20, 0, true}, {-1, 1, false}};
    for (const auto &c : cases) {
        clock.set_sec(kNow + c.later);
        vyn_ctl_block *r = vyn_get_ctl_block(path.c_str(), c.check);
        EXPECT_EQ(r != nullptr, c.found) << c.later << " s later, check " << c.check;
        vyn_ctl_block_release(r);
    }
}

TEST(CtlBlock, ReaderRefusesShortOrBrokenFiles) {
    FakeClock clock(kNow);
    TempDir dir;
    const std::string small = dir.file("small.map");
    // It starts with the magic, so the length has to be what gets it refused. The temporary stream
    // closes at the end of the statement, before the reader opens the file.
    std::ofstream(small) << std::string("VYN") + std::string(79708, '\0');  // 79711 bytes
    EXPECT_EQ(vyn_get_ctl_block(small.c_str(), 0), nullptr);
    EXPECT_EQ(vyn_get_ctl_block(dir.file("absent").c_str(), 0), nullptr);

    // A zone table pointing past the end of the file.
    const std::string broken = dir.file("broken.map");
    vyn_ctl_block *b = vyn_ctl_block_create(broken.c_str(), 1400, 2, 0);
    ASSERT_NE(b, nullptr);
    const uint32_t far = 0x7fffffff;
    // Entry 4 of the table, at byte 24, is the node zone's offset. Finish still runs afterwards,
    // so the refusal cannot come from a missing magic.
    memcpy(b->base + 8 + 4 * 4, &far, 4);
    vyn_ctl_block_build_finish(b);
    vyn_ctl_block_release(b);
    EXPECT_EQ(vyn_get_ctl_block(broken.c_str(), 0), nullptr);
}

TEST(CtlBlock, NoSecretReachesTheFile) {
    FakeClock clock(kNow);
    TempDir dir;
    const std::string path = dir.file("vyn.map");
    auto conf = std::make_unique<vyn_conf>();
    conf->node_id = 1234;
    snprintf(conf->mds_password, sizeof(conf->mds_password), "mds-password-in-clear");
    snprintf(conf->if_name, sizeof(conf->if_name), "zs_tun3");
    uint8_t sign_key[8] = {};
    char sign_hex[] = "00";
    // The pointers are set to non-null values so that the null checks on the copy prove they were
    // cleared.
    conf->pqc_sign_public_key = sign_key;
    conf->pqc_sign_private_key = sign_key;
    conf->pqc_sign_public_key_hex = sign_hex;
    conf->pqc_sign_private_key_hex = sign_hex;
    conf->pqc_sign_private_key_len = sizeof sign_key;
    vyn_ctl_block *b = vyn_ctl_block_create(path.c_str(), 1400, 2, 0);
    ASSERT_NE(b, nullptr);
    vyn_ctl_block_store_conf(b, conf.get());
    memset(b->core->ed25519_public_key, 0xaa, sizeof(b->core->ed25519_public_key));
    vyn_ctl_block_build_finish(b);

    const vyn_conf *copy = vyn_ctl_block_conf(b);
    EXPECT_EQ(copy->node_id, 1234u);
    EXPECT_STREQ(copy->if_name, "zs_tun3");
    EXPECT_EQ(copy->pqc_sign_private_key_len, sizeof sign_key);
    // Heap addresses of this process tell an outside reader nothing but the process's layout.
    EXPECT_EQ(copy->pqc_sign_public_key, nullptr);
    EXPECT_EQ(copy->pqc_sign_private_key, nullptr);
    EXPECT_EQ(copy->pqc_sign_public_key_hex, nullptr);
    EXPECT_EQ(copy->pqc_sign_private_key_hex, nullptr);
    EXPECT_STREQ(conf->mds_password, "mds-password-in-clear");  // the caller's record is kept
    vyn_ctl_block_release(b);

    const std::string bytes = file_bytes(path);
    EXPECT_EQ(bytes.find("mds-password-in-clear"), std::string::npos);
    const size_t core = 28308;
    EXPECT_EQ(bytes.substr(core + 20, 64), std::string(64, '\0'));   // Ed25519 private key
    EXPECT_EQ(bytes.substr(core + 116, 32), std::string(32, '\0'));  // Curve25519 private key
    // The public key fills bytes 84 to 115, exactly between the two private key ranges, which
    // confirms that those offsets match the real fields.
    EXPECT_EQ(bytes.substr(core + 84, 32), std::string(32, '\xaa'));
}

TEST(CtlBlock, CreateReplacesWhatIsAtThePathWithoutFollowingIt) {
    TempDir dir;
    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "not a control block";
    const std::string path = dir.file("vyn.map");
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    vyn_ctl_block *b = vyn_ctl_block_create(path.c_str(), 1400, 2, 0);
    ASSERT_NE(b, nullptr);
    vyn_ctl_block_release(b);
    struct stat st {};
    // lstat looks at the path itself; stat would follow a surviving link and report the victim as
    // a regular file.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(file_bytes(victim), "not a control block");
}

TEST(CtlBlock, BuildsInMemoryTooAndSetupFollowsTheTable) {
    vyn_ctl_layout l{};
    ASSERT_TRUE(vyn_ctl_block_layout(100, 1, 0, &l));
    // 64-bit elements give the block 8-byte alignment, and the extra one covers the remainder:
    // 79940 / 8 is 9992 with 4 bytes left over.
    std::vector<uint64_t> mem(l.size / 8 + 1);
    vyn_ctl_block *b = vyn_ctl_block_build(mem.data(), 100, 1, 0);
    ASSERT_NE(b, nullptr);
    vyn_ctl_block other{};
    // Setup takes the size from the struct as its bound, so it must be set before the call.
    other.size = l.size;
    ASSERT_EQ(vyn_ctl_block_setup(&other, mem.data()), 0);
    EXPECT_EQ(other.status, b->status);
    EXPECT_EQ(other.node, b->node);
    // The node zone ends exactly at the block's last byte, 71112 + 4 + 16 + 8808 = 79940, so one
    // byte less is enough to fail.
    other.size = l.size - 1;  // the NODE zone no longer fits
    EXPECT_EQ(vyn_ctl_block_setup(&other, mem.data()), -1);
    vyn_ctl_block_release(b);
}

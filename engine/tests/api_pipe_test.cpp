// Records of the instance command pipe: packing, unpacking against bad lengths, and a reply
// sent whole through a real pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vyn_command_pipe.h"

namespace {

// Carries one record through each stage of the command pipe. A vyn_apimessage is flattened into a
// byte block and rebuilt from it, then the same kind of block travels behind a small header
// through a real pipe. The block is a fixed part of 112 bytes plus the json text with its
// terminator, and the header's size tells the reader how many bytes to take next. Unpacking gives
// a message that is released with vyn_apimessage_free, so a refused block has to leave its json
// pointer null. The last test asks which request numbers exist and which of them have a message.
TEST(ApiPipe, MessageRoundTrip) {
    for (const char *json : {"{}", "", "{\"nodeid\": 42}"}) {
        SCOPED_TRACE(json);
        vyn_apimessage in{};
        in.type = VYN_API_GET_NODE_STATS;
        // The field is a plain char pointer, hence the cast. The literal stays owned by the
        // program: only out, filled by unpacking, is passed to vyn_apimessage_free.
        in.json = const_cast<char *>(json);
        in.status = -7;
        strcpy(in.text, "node id not found");
        std::vector<uint8_t> packed(vyn_apimessage_packed_size(&in));
        // "{}" packs to 2 + 1 + 112 = 115 bytes, and the empty text still takes 113 because its
        // terminator travels too.
        ASSERT_EQ(pack_apimessage(&in, packed.data()), strlen(json) + 1 + 112);
        vyn_apimessage out;
        ASSERT_EQ(unpack_apimessage(packed.data(), packed.size(), &out), 0);
        EXPECT_EQ(out.type, in.type);
        EXPECT_EQ(out.json_len, static_cast<int32_t>(strlen(json) + 1));
        EXPECT_STREQ(out.json, json);
        EXPECT_EQ(out.status, -7);
        EXPECT_STREQ(out.text, "node id not found");
        vyn_apimessage_free(&out);
    }
}

TEST(ApiPipe, UnpackRefusesLengthsThatDoNotFit) {
    vyn_apimessage in{};
    in.type = 3;
    in.json = const_cast<char *>("{\"a\": 1}");
    std::vector<uint8_t> packed(vyn_apimessage_packed_size(&in));
    pack_apimessage(&in, packed.data());
    vyn_apimessage out;
    // Shorter than the fixed part, one byte short, one byte long, and a json_len beyond size.
    EXPECT_EQ(unpack_apimessage(packed.data(), 100, &out), -1);
    EXPECT_EQ(unpack_apimessage(packed.data(), packed.size() - 1, &out), -1);
    // This may move the vector's storage, so data() is fetched again for each call.
    packed.push_back(0);
    EXPECT_EQ(unpack_apimessage(packed.data(), packed.size(), &out), -1);
    packed.pop_back();
    // Bytes 4 to 7 of the block hold json_len in host order. The block's real size stays right
    // here, so only a check of this field can refuse it.
    const int32_t huge = 1 << 30;
    memcpy(packed.data() + 4, &huge, 4);
    EXPECT_EQ(unpack_apimessage(packed.data(), packed.size(), &out), -1);
    const int32_t negative = -5;
    memcpy(packed.data() + 4, &negative, 4);
    EXPECT_EQ(unpack_apimessage(packed.data(), packed.size(), &out), -1);
    // out was declared without an initialiser, so the null seen here was written by the refusing
    // unpack itself.
    EXPECT_EQ(out.json, nullptr);
}

TEST(ApiPipe, ReplyCrossesAPipeWholeEvenWhenLarge) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Larger than a pipe's buffer: the writer blocks until the reader has taken part of it.
    const std::string json = "{\"x\": \"" + std::string(200000, 'y') + "\"}";
    // The lambda holds fds and json by reference, so both must outlive the join below.
    std::thread writer(
        [&] { EXPECT_EQ(sendApiResponse(fds[1], 30, 0, nullptr, json.c_str()), 0); });
    uint8_t raw[VYN_API_HEADER_SIZE];
    ASSERT_EQ(readPayload(sizeof raw, raw, fds[0]), static_cast<ssize_t>(sizeof raw));
    vyn_apihdr hdr;
    unpack_apihdr(raw, &hdr);
    EXPECT_EQ(hdr.type, 30);
    // 7 characters before the run of y, 200000 in it and 2 after make 200009; with the terminator
    // and fixed part the size is 200122.
    ASSERT_EQ(hdr.size, static_cast<int32_t>(json.size() + 1 + 112));
    std::vector<uint8_t> body(static_cast<size_t>(hdr.size));
    ASSERT_EQ(readPayload(body.size(), body.data(), fds[0]), hdr.size);
    writer.join();
    vyn_apimessage msg;
    ASSERT_EQ(unpack_apimessage(body.data(), body.size(), &msg), 0);
    EXPECT_EQ(msg.json, json);
    // The null text given to sendApiResponse arrives as an empty string.
    EXPECT_STREQ(msg.text, "");
    vyn_apimessage_free(&msg);
    // End of file leaves readPayload short.
    close(fds[1]);
    EXPECT_EQ(readPayload(8, raw, fds[0]), 0);
    close(fds[0]);
}

TEST(ApiPipe, RequestSet) {
    EXPECT_TRUE(vyn_api_request_known(VYN_API_STOP));
    EXPECT_TRUE(vyn_api_request_known(VYN_API_GET_ROUTE_INFO_LENGTH));
    EXPECT_FALSE(vyn_api_request_known(2));
    EXPECT_FALSE(vyn_api_request_known(47));
    EXPECT_FALSE(vyn_api_request_known(-1));
    // A known request need not have a message, so the two questions are asked apart.
    EXPECT_FALSE(vyn_api_request_has_message(VYN_API_STOP));
    EXPECT_FALSE(vyn_api_request_has_message(VYN_API_GET_JSON_CONFIG));
    EXPECT_TRUE(vyn_api_request_has_message(VYN_API_UPDATE_ROUTE_CONF));
    EXPECT_TRUE(vyn_api_request_has_message(VYN_API_GET_NODE_INFO));
}

}  // namespace

/*
 * Decodes a network reply from text in two steps, parsing and then mapping, and compares replies
 * member by member.
 */
#include "domain/network/network_response.h"

NetworkResponse NetworkResponse::fromJson(const std::string &text) {
    return fromMap(json_record::parse(text));
}

bool NetworkResponse::operator==(const NetworkResponse &other) const {
    // Comparing data also compares the vynid of each network, so two replies differ once a network
    // connects.
    return data == other.data && succeeded == other.succeeded && code == other.code &&
           message == other.message &&
           userId.value_or(std::string()) == other.userId.value_or(std::string());
}

// Stand-in for the tunnel companion: started with the one argument "data", it reads one
// JSON configuration (the proxy platform's schema) from standard input, checks the parts the
// daemon writes, logs what it would run (never a password), and runs until SIGINT/SIGTERM.
#include <arpa/inet.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "run_until_stopped.h"

using nlohmann::json;

namespace {

// Returns an empty text when the list is a list of objects that all carry "type" and "tag".
std::string check_tagged_list(const json &doc, const char *key) {
    if (!doc.contains(key)) return std::string("missing \"") + key + "\"";
    const json &list = doc[key];
    if (!list.is_array() || list.empty())
        return std::string("\"") + key + "\" must be a non-empty list";
    for (const auto &e : list) {
        if (!e.is_object() || !e.contains("type") || !e["type"].is_string() || !e.contains("tag") ||
            !e["tag"].is_string()) {
            return std::string("every entry of \"") + key + "\" needs a text \"type\" and \"tag\"";
        }
    }
    return {};
}

// "address/prefix" with an address of either family, a prefix that fits it and no address
// bit beyond the prefix.
bool is_cidr(const std::string &text) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos || slash + 1 >= text.size()) return false;
    const std::string address = text.substr(0, slash), prefix = text.substr(slash + 1);
    if (prefix.find_first_not_of("0123456789") != std::string::npos || prefix.size() > 3)
        return false;
    unsigned char buf[16];
    const bool v6 = inet_pton(AF_INET6, address.c_str(), buf) == 1;
    if (!v6 && inet_pton(AF_INET, address.c_str(), buf) != 1) return false;
    const int bits = std::stoi(prefix), size = v6 ? 128 : 32;
    if (bits > size) return false;
    // A route prefix names a network: an address with bits set beyond the prefix (such as a
    // single IPv6 host given "/32") is a mistake.
    for (int bit = bits; bit < size; ++bit)
        if (buf[bit / 8] & (0x80 >> (bit % 8))) return false;
    return true;
}

// Every "ip_cidr" list of a rule (and of the rules of a logical rule) holds CIDRs only.
std::string check_rule(const json &rule) {
    if (!rule.is_object()) return "a route rule is not an object";
    if (rule.contains("ip_cidr")) {
        if (!rule["ip_cidr"].is_array()) return "\"ip_cidr\" must be a list";
        for (const auto &c : rule["ip_cidr"]) {
            if (!c.is_string() || !is_cidr(c.get<std::string>()))
                return "\"ip_cidr\" entry " + c.dump() + " is not an address/prefix";
        }
    }
    if (rule.contains("rules")) {
        if (!rule["rules"].is_array()) return "a logical rule needs a \"rules\" list";
        for (const auto &inner : rule["rules"]) {
            if (auto err = check_rule(inner); !err.empty()) return err;
        }
    }
    return {};
}

std::string check(const json &doc) {
    if (!doc.is_object()) return "the configuration is not a JSON object";
    if (!doc.contains("log") || !doc["log"].is_object()) return "missing \"log\" object";
    for (const char *key : {"inbounds", "outbounds"}) {
        if (auto err = check_tagged_list(doc, key); !err.empty()) return err;
    }
    if (doc.contains("route")) {
        const json &route = doc["route"];
        if (!route.is_object() || !route.contains("rules") || !route["rules"].is_array()) {
            return "\"route\" needs a \"rules\" list";
        }
        if (!route.contains("final") || !route["final"].is_string())
            return "\"route\" needs \"final\"";
        for (const auto &rule : route["rules"]) {
            if (auto err = check_rule(rule); !err.empty()) return err;
        }
    }
    if (doc.contains("dns")) {
        const json &dns = doc["dns"];
        if (!dns.is_object() || !dns.contains("servers") || !dns["servers"].is_array()) {
            return "\"dns\" needs a \"servers\" list";
        }
    }
    for (const auto &in : doc["inbounds"]) {
        if (in.contains("listen")) {
            unsigned char buf[16];
            const std::string listen =
                in["listen"].is_string() ? in["listen"].get<std::string>() : "";
            if (inet_pton(AF_INET6, listen.c_str(), buf) != 1 &&
                inet_pton(AF_INET, listen.c_str(), buf) != 1)
                return "inbound \"listen\" must be an address";
        }
    }
    return {};
}

std::string describe(const json &doc) {
    std::string out = std::to_string(doc["inbounds"].size()) + " inbound(s) [";
    for (const auto &in : doc["inbounds"]) {
        out += " " + in["type"].get<std::string>() + ":" + in["tag"].get<std::string>();
        if (in.contains("interface_name") && in["interface_name"].is_string()) {
            out += " on " + in["interface_name"].get<std::string>();
        }
    }
    out += " ], " + std::to_string(doc["outbounds"].size()) + " outbound(s) [";
    for (const auto &o : doc["outbounds"]) out += " " + o["tag"].get<std::string>();
    out += " ]";
    if (doc.contains("route"))
        out += ", " + std::to_string(doc["route"]["rules"].size()) + " route rule(s)";
    if (doc.contains("dns"))
        out += ", " + std::to_string(doc["dns"]["servers"].size()) + " DNS server(s)";
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    block_stop_signals();
    if (argc != 2 || std::string(argv[1]) != "data") {
        std::fprintf(stderr, "usage: zelvor-tunnel data < configuration.json\n");
        return 2;
    }
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded()) {
        std::fprintf(stderr, "zelvor-tunnel: standard input is not JSON\n");
        return 1;
    }
    if (auto err = check(doc); !err.empty()) {
        std::fprintf(stderr, "zelvor-tunnel: refused configuration: %s\n", err.c_str());
        return 1;
    }
    std::fprintf(stderr, "zelvor-tunnel: running with %s\n", describe(doc).c_str());
    int sig = wait_stop_signal();
    std::fprintf(stderr, "zelvor-tunnel: stopped by signal %d\n", sig);
    return 0;
}

/*
 * Checks how addresses are printed, masked, parsed and compared, and how the fixed-capacity
 * containers for addresses, node addresses, subnets and filter rules store, replace and drop
 * entries. Each test builds its own container and shares no state with the others, but the steps
 * inside a test build on each other, so moving one changes the slots and counts expected later.
 * Where a field is written with a unary plus, the macro gets a copy of its value and not a
 * reference to the field.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vyn_address.h"
#include "vyn_binary.h"
#include "vyn_ip_filter_address.h"
#include "vyn_subnet.h"
#include "vyn_uuid_address_table.h"

namespace {

// The port is given in host order and stored in network order, hence the htons in later
// expectations. inet_pton's result is not checked, so text must be a valid literal. time defaults
// to 0, which the tests on equal time stamps rely on.
vyn_address v4(const char *text, uint16_t port, uint64_t time = 0) {
    vyn_address a{};
    a.type = VYN_AF_INET;
    inet_pton(AF_INET, text, a.addr);
    a.port = htons(port);
    a.time = time;
    return a;
}

vyn_address v6(const char *text, uint16_t port, uint64_t time = 0) {
    vyn_address a{};
    a.type = VYN_AF_INET6;
    inet_pton(AF_INET6, text, a.addr);
    a.port = htons(port);
    a.time = time;
    return a;
}

std::string ip_port(const vyn_address &a, int secure) {
    char out[VYN_SOCKET6_TEXT];
    vyn_get_ip_port_string(&a, out, secure);
    return out;
}

// Releases the list in its destructor, so it is also freed when a failed ASSERT leaves the test
// early.
struct List {
    explicit List(uint64_t capacity) : list(vyn_create_address_list(capacity)) {}
    ~List() { vyn_address_list_release(list); }
    vyn_address_list *list;
};

}  // namespace

TEST(Address, TextForms) {
    EXPECT_EQ(ip_port(v4("10.0.0.1", 9001), 0), "10.0.0.1:9001");
    // The mask keeps the length of the first group: "10" becomes two stars, "fe80" four, and "192"
    // further down three.
    EXPECT_EQ(ip_port(v4("10.0.0.1", 9001), 1), "**.0.0.1:9001");
    EXPECT_EQ(ip_port(v6("fe80::1", 9001), 0), "[fe80::1:9001]");
    EXPECT_EQ(ip_port(v6("fe80::1", 9001), 1), "[****::1:9001]");
    // A zeroed address has neither family as its type and gives a fixed text, with nothing to mask
    // even in secure mode.
    vyn_address none{};
    EXPECT_EQ(ip_port(none, 1), "NONE_ADDRESS");

    vyn_sockaddress sa{};
    char out[VYN_SOCKET6_TEXT];
    ASSERT_EQ(vyn_set_sockaddress4(&sa, 1, "192.168.7.9", 4500), 1);
    // sock_type is not the argument as passed: 1 is stored as 2 here, and 2 as 1 in the IPv6 case
    // below.
    EXPECT_EQ(sa.sock_type, 2u);
    vyn_get_sockaddress_string(&sa, out, 1);
    EXPECT_STREQ(out, "***.168.7.9:4500");
    ASSERT_EQ(vyn_set_sockaddress6(&sa, 2, "2001:db8::5", 53), 1);
    EXPECT_EQ(sa.sock_type, 1u);
    EXPECT_EQ(sa.addr_len, 28u);
    vyn_get_sockaddress_string(&sa, out, 1);
    EXPECT_STREQ(out, "[****:db8::5:53]");
    EXPECT_EQ(vyn_set_sockaddress4(&sa, 1, "not an address", 1), 0);
    // A null address is no error, unlike unparsable text; it stands for 0.0.0.0.
    ASSERT_EQ(vyn_set_sockaddress4(&sa, 1, nullptr, 9001), 1);
    vyn_get_sockaddress_string(&sa, out, 0);
    EXPECT_STREQ(out, "0.0.0.0:9001");
    // With an unknown family nothing is written, not even an empty string. The marker text put
    // into the buffer shows that.
    sa.family = 0;
    strcpy(out, "unchanged");
    vyn_get_sockaddress_string(&sa, out, 0);
    EXPECT_STREQ(out, "unchanged");

    // An array and not a pointer to a literal, because the text is masked in place.
    char text[] = "172.16.0.1:80";
    vyn_hide_adrress_string(text);
    EXPECT_STREQ(text, "***.16.0.1:80");
}

TEST(Address, SecureTextsHideTheFirstGroup) {
    // The address text with its first group hidden, and the same address as
    // vyn_get_ip_port_string prints it with port 9001.
    struct {
        const char *address, *hidden, *with_port;
    } cases[] = {
        {"2001:db8::5", "****:db8::5", "[****:db8::5:9001]"},
        {"::1", "::*", "[::*:9001]"},
        {"::1:2:3", "::*:2:3", "[::*:2:3:9001]"},
        {"::ffff:192.0.2.1", "::ffff:***.0.2.1", "[::ffff:***.0.2.1:9001]"},
        {"::198.51.100.7", "::***.51.100.7", "[::***.51.100.7:9001]"},
        {"::", "::", "[:::9001]"},  // nothing to hide
    };
    // Each row goes through four routes: from an in6_addr, from a sockaddr_in6 with port 53, from
    // a vyn_address with port 9001, and in place on the text. The first three print the address
    // anew from its bytes, so a new row must be spelled the way the printer spells it. For "::1"
    // the expected texts are "::*", "[::*:53]", "[::*:9001]" and "::*".
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        in6_addr a{};
        ASSERT_EQ(inet_pton(AF_INET6, c.address, &a), 1);
        char text[VYN_ADDRESS6_TEXT];
        vyn_get_address6string(&a, text, 1);
        EXPECT_STREQ(text, c.hidden);
        sockaddr_in6 sa{};
        sa.sin6_addr = a;
        sa.sin6_port = htons(53);
        char socket[VYN_SOCKET6_TEXT];
        vyn_get_socket6string(&sa, socket, 1);
        EXPECT_EQ(std::string(socket), std::string("[") + c.hidden + ":53]");
        EXPECT_EQ(ip_port(v6(c.address, 9001), 1), c.with_port);
        char in_place[VYN_ADDRESS6_TEXT];
        snprintf(in_place, sizeof(in_place), "%s", c.address);
        vyn_hide_adrress_string(in_place);
        EXPECT_STREQ(in_place, c.hidden);
    }
}

// The result says what differs: 0 nothing, 2 the address, 1 the port.
TEST(Address, CompareSocketAddresses) {
    sockaddr_in a{}, b{};
    a.sin_port = b.sin_port = htons(1);
    inet_pton(AF_INET, "1.2.3.4", &a.sin_addr);
    b.sin_addr = a.sin_addr;
    EXPECT_EQ(vyn_cmp_sockaddr_in(&a, &b), 0);
    inet_pton(AF_INET, "1.2.3.5", &b.sin_addr);
    EXPECT_EQ(vyn_cmp_sockaddr_in(&a, &b), 2);
    // Now both address and port differ and the result is 1, so a port difference takes precedence
    // over an address difference.
    b.sin_port = htons(2);
    EXPECT_EQ(vyn_cmp_sockaddr_in(&a, &b), 1);
    sockaddr_in6 c{}, d{};
    d.sin6_addr.s6_addr[15] = 1;
    EXPECT_EQ(vyn_cmp_sockaddr_in6(&c, &d), 2);
}

TEST(Address, NetmaskClass) {
    struct {
        const char *mask;
        char cls;
    } cases[] = {{"255.0.0.0", 'a'},       {"255.255.0.0", 'b'}, {"255.255.255.0", 'c'},
                 {"255.255.255.255", 'n'}, {"0.0.0.0", 'a'},     {"255.255.128.0", 'c'}};
    for (const auto &c : cases) {
        in_addr m{};
        inet_pton(AF_INET, c.mask, &m);
        EXPECT_EQ(get_netmask_class(m.s_addr), c.cls) << c.mask;
    }
}

TEST(Address, AddressAndPortText) {
    // The longest address and port fit; the text is not cut at 16 characters.
    vyn_address a = vyn_get_address4_from_string("255.255.255.254:65535");
    EXPECT_EQ(a.type, VYN_AF_INET);
    EXPECT_EQ(ntohs(a.port), 65535);
    EXPECT_EQ(a.addr[3], 254);
    a = vyn_get_address4_from_string("10.0.0.1:9001");
    EXPECT_EQ(ip_port(a, 0), "10.0.0.1:9001");
    // In turn: no port, an empty port, three octets, a port above 65535, a letter after the
    // digits, and a port one digit too long. Cut to 21 characters, the last would read as the
    // valid port 65535, so it must be refused and not shortened. Failure shows as type 0.
    for (const char *bad : {"10.0.0.1", "10.0.0.1:", "10.0.0:1", "10.0.0.1:70000", "10.0.0.1:9a",
                            "255.255.255.255:655350"}) {
        EXPECT_EQ(vyn_get_address4_from_string(bad).type, 0u) << bad;
    }
}

// update returns the slot it wrote. With two slots, A (time 100) goes to 0 and B (time 200) to 1;
// C then takes slot 0, because A has the smaller time.
TEST(AddressList, UpdateFindAndDelete) {
    List l(2);
    const vyn_address a = v4("10.0.0.1", 1, 100), b = v4("10.0.0.2", 1, 200);
    vyn_address c = v4("10.0.0.3", 1, 300);
    EXPECT_EQ(vyn_address_list_update(l.list, &a), 0);
    EXPECT_EQ(vyn_address_list_update(l.list, &b), 1);
    EXPECT_EQ(vyn_address_list_update(l.list, &c), 0);  // full: the oldest (A) goes
    EXPECT_EQ(+l.list->count, 2u);
    EXPECT_EQ(vyn_address_list_find(l.list, &a), -1);
    c.port = htons(2);  // same address, other port: overwritten in place
    EXPECT_EQ(vyn_address_list_update(l.list, &c), 0);
    EXPECT_EQ(+l.list->entries[0].port, htons(2));
    EXPECT_EQ(+l.list->count, 2u);

    List three(3);
    const vyn_address x = v4("1.1.1.1", 7), y = v6("::2", 7), z = v4("1.1.1.3", 7);
    for (const auto *e : {&x, &y, &z}) vyn_address_list_update(three.list, e);
    vyn_address other_port = x;
    other_port.port = htons(8);
    // Deletion finds the entry by address but removes it only when the port matches too. It
    // returns 0 in both cases, so only the count shows whether something was removed.
    EXPECT_EQ(vyn_address_list_del(three.list, &other_port), 0);
    EXPECT_EQ(+three.list->count, 3u);  // nothing changed
    EXPECT_EQ(vyn_address_list_del(three.list, &x), 0);
    EXPECT_EQ(+three.list->count, 2u);
    // Removal closes the gap: y moves from slot 1 to 0 and z from 2 to 1. The slot left over at
    // the end is cleared, so its port reads 0.
    EXPECT_EQ(vyn_address_list_find(three.list, &y), 0);
    EXPECT_EQ(vyn_address_list_find(three.list, &z), 1);
    EXPECT_EQ(+three.list->entries[2].port, 0);
    EXPECT_EQ(vyn_address_list_del(three.list, &x), -1);

    // Ties on the time stamp take the last slot.
    List ties(3);
    // All three have time 0, so no entry is older than another.
    for (const auto *e : {&x, &y, &z}) vyn_address_list_update(ties.list, e);
    EXPECT_EQ(vyn_address_list_get_free_idx(ties.list), 2);

    // A list without slots has no free slot and takes nothing.
    List empty(0);
    EXPECT_EQ(vyn_address_list_get_free_idx(empty.list), -1);
    EXPECT_EQ(vyn_address_list_update(empty.list, &a), -1);
    EXPECT_EQ(empty.list->count, 0u);
}

// Here new entries go in at slot 0 and push the others back. After a, b, c and d the list holds d,
// c, b, and a has dropped off the end.
TEST(AddressList, RecentThreeNewestFirst) {
    List l(3);
    const vyn_address a = v4("10.0.0.1", 1), b = v4("10.0.0.2", 1), c = v4("10.0.0.3", 1),
                      d = v4("10.0.0.4", 1);
    for (const auto *e : {&a, &b, &c, &d}) ASSERT_EQ(vyn_address_list3_fifo(l.list, e), 0);
    EXPECT_EQ(+l.list->count, 3u);
    EXPECT_EQ(vyn_address_list_find(l.list, &d), 0);
    EXPECT_EQ(vyn_address_list_find(l.list, &c), 1);
    EXPECT_EQ(vyn_address_list_find(l.list, &b), 2);

    // Same address with a new port and latency: the entry is updated where it stands, in slot 1,
    // and does not move to the front.
    vyn_address c2 = c;
    c2.port = htons(99);
    c2.latency = 5;
    vyn_address_list3_fifo(l.list, &c2);  // refreshed in place
    EXPECT_EQ(vyn_address_list_find(l.list, &d), 0);
    EXPECT_EQ(+l.list->entries[1].port, htons(99));
    EXPECT_EQ(+l.list->entries[1].latency, 5u);

    // Sets a count that three slots cannot have. The next insert discards the contents instead of
    // indexing by it, leaving a alone in slot 0.
    l.list->count = 7;  // a count above three starts over
    vyn_address_list3_fifo(l.list, &a);
    EXPECT_EQ(+l.list->count, 1u);
    EXPECT_EQ(vyn_address_list_find(l.list, &a), 0);

    // This insert needs room for three entries and refuses a smaller list.
    List small(2);
    EXPECT_EQ(vyn_address_list3_fifo(small.list, &a), -1);
}

TEST(UuidAddressTable, OneEntryPerNodeAndType) {
    vyn_uuid_address_table t;
    vyn_uuid_address_table_init(&t);
    const vyn_address a = v4("10.0.0.1", 9001, 1000), a2 = v4("10.0.0.9", 9002, 1100),
                      b = v6("fd00::1", 9001, 1000);
    // Node id 0 is refused, which leaves 0 free to mean "not found" in the lookups by address
    // below.
    EXPECT_EQ(vyn_uuid_address_table_set(&t, 0, &a), -1);
    EXPECT_EQ(vyn_uuid_address_table_set(&t, 7, nullptr), -1);
    EXPECT_EQ(vyn_uuid_address_table_set(&t, 7, &a), 0);
    EXPECT_EQ(vyn_uuid_address_table_set(&t, 7, &b), 0);
    EXPECT_EQ(vyn_uuid_address_table_set(&t, 7, &a2), 0);  // replaces the IPv4 entry
    // Three successful sets but two entries: the key is node id plus address type, so a2 took the
    // place of a while b stayed.
    EXPECT_EQ(vyn_uuid_address_table_get_count(&t), 2u);
    const vyn_address *got = vyn_uuid_address_table_get_by_uuid_and_type(&t, 7, VYN_AF_INET);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(+got->port, htons(9002));
    EXPECT_EQ(vyn_uuid_address_table_get_uuid_by_ipv4(&t, a2.addr, htons(9002)), 7u);
    // The replaced address no longer leads to the node. The IPv6 check with port 1 shows that the
    // port must match as well as the address.
    EXPECT_EQ(vyn_uuid_address_table_get_uuid_by_ipv4(&t, a.addr, htons(9001)), 0u);
    EXPECT_EQ(vyn_uuid_address_table_get_uuid_by_ipv6(&t, b.addr, htons(9001)), 7u);
    EXPECT_EQ(vyn_uuid_address_table_get_uuid_by_ipv6(&t, b.addr, htons(1)), 0u);
    EXPECT_EQ(vyn_uuid_address_table_remove_by_type(&t, 7, VYN_AF_INET6), 0);
    EXPECT_EQ(vyn_uuid_address_table_get_by_uuid_and_type(&t, 7, VYN_AF_INET6), nullptr);
    EXPECT_NE(vyn_uuid_address_table_get_by_uuid(&t, 7), nullptr);
    // Removes what the node still has, here the IPv4 entry; a second call finds nothing and
    // returns -1.
    EXPECT_EQ(vyn_uuid_address_table_remove(&t, 7), 0);
    EXPECT_EQ(vyn_uuid_address_table_remove(&t, 7), -1);
    EXPECT_EQ(vyn_uuid_address_table_get_count(&t), 0u);

    // Ids start at 1 because 0 is refused. All entries share one address, so addresses need not be
    // unique. The 999 used below has to be larger than the capacity, or it would replace an entry
    // instead of being refused.
    for (uint64_t id = 1; id <= VYN_UUID_ADDRESS_TABLE_CAPACITY; id++) {
        ASSERT_EQ(vyn_uuid_address_table_set(&t, id, &a), 0);
    }
    EXPECT_TRUE(vyn_uuid_address_table_is_full(&t));
    EXPECT_EQ(vyn_uuid_address_table_set(&t, 999, &a), -1);
    vyn_uuid_address_table_clear(&t);
    EXPECT_EQ(t.capacity, VYN_UUID_ADDRESS_TABLE_CAPACITY);
    EXPECT_EQ(vyn_uuid_address_table_get_count(&t), 0u);
    // A missing table counts as full and as having no entries, so code that asks before adding
    // will not try to add.
    EXPECT_TRUE(vyn_uuid_address_table_is_full(nullptr));
    EXPECT_EQ(vyn_uuid_address_table_get_count(nullptr), 0u);
}

TEST(UuidAddressTable, CleanupByAge) {
    vyn_uuid_address_table t;
    vyn_uuid_address_table_init(&t);
    const uint64_t now = 10000;
    // With a limit of 60, age 61 goes and age exactly 60 stays. The entry 5 ahead of now must stay
    // too: subtracted as unsigned numbers, 10000 - 10005 would wrap to a huge age.
    const vyn_address old = v4("10.0.0.1", 1, now - 61), edge = v4("10.0.0.2", 1, now - 60),
                      future = v4("10.0.0.3", 1, now + 5);
    vyn_uuid_address_table_set(&t, 1, &old);
    vyn_uuid_address_table_set(&t, 2, &edge);
    vyn_uuid_address_table_set(&t, 3, &future);
    EXPECT_EQ(vyn_uuid_address_table_cleanup_old(&t, now, 60), 1);
    EXPECT_EQ(vyn_uuid_address_table_get_by_uuid(&t, 1), nullptr);
    EXPECT_NE(vyn_uuid_address_table_get_by_uuid(&t, 2), nullptr);
    EXPECT_NE(vyn_uuid_address_table_get_by_uuid(&t, 3), nullptr);
    EXPECT_EQ(vyn_uuid_address_table_get_count(&t), 2u);
}

TEST(SubnetList, StoresEachSubnetOnce) {
    vyn_subnet_list *l = vyn_create_subnet_list(2);
    vyn_subnet s{};
    s.type = VYN_AF_INET;
    inet_pton(AF_INET, "10.8.0.0", s.addr);
    inet_pton(AF_INET, "255.255.0.0", s.netmask);
    EXPECT_EQ(vyn_subnet_list_update(l, &s), 0);
    EXPECT_EQ(vyn_subnet_list_update(l, &s), 0);
    EXPECT_EQ(+l->count, 1u);
    vyn_subnet via = s;
    via.via = 1;
    via.via_node_id = 5;  // the same subnet through another node is another entry
    EXPECT_EQ(vyn_subnet_list_update(l, &via), 1);
    EXPECT_EQ(vyn_subnet_list_find(l, &via), 1);

    vyn_subnet six{};
    six.type = VYN_AF_INET6;
    inet_pton(AF_INET6, "fd00::", six.addr);
    six.prefix_len = 64;
    six.id = 9;
    // Both stored subnets have id 0, so the later one, via in slot 1, is overwritten.
    EXPECT_EQ(vyn_subnet_list_update(l, &six), 1);  // full: smallest id, last of equal ones
    EXPECT_EQ(+l->count, 2u);
    // The prefix length is part of a subnet's identity: fd00::/48 does not match the stored
    // fd00::/64, and nothing is deleted.
    vyn_subnet other_prefix = six;
    other_prefix.prefix_len = 48;
    EXPECT_EQ(vyn_subnet_list_del(l, &other_prefix), -1);
    EXPECT_EQ(vyn_subnet_list_del(l, &s), 0);
    EXPECT_EQ(+l->count, 1u);
    // Deleting s from slot 0 moved six down from slot 1.
    EXPECT_EQ(vyn_subnet_list_find(l, &six), 0);
    vyn_subnet_list_release(l);

    vyn_subnet_list *none = vyn_create_subnet_list(0);
    EXPECT_EQ(vyn_subnet_list_update(none, &s), -1);
    vyn_subnet_list_release(none);
}

TEST(IpFilterList, RulesByRuleId) {
    vyn_ip_filter_list *l = vyn_create_ip_filter_address_list(3);
    vyn_ip_filter_rule r{};
    r.rule_id = 11;
    r.type = VYN_AF_INET;
    r.protocol = 6;
    r.action = 2;
    EXPECT_EQ(vyn_ip_filter_list_update(l, &r), 0);
    r.action = 1;
    EXPECT_EQ(vyn_ip_filter_list_update(l, &r), 0);  // same id: rewritten
    EXPECT_EQ(+l->entries[0].action, 1u);
    EXPECT_EQ(+l->count, 1u);
    vyn_ip_filter_rule r2 = r;
    r2.rule_id = 12;
    EXPECT_EQ(vyn_ip_filter_list_update(l, &r2), 1);
    // Same rule id 11 but protocol 17 instead of 6. As with the address list, the call returns 0
    // yet removes nothing, and the count stays at 2.
    vyn_ip_filter_rule udp = r;
    udp.protocol = 17;
    EXPECT_EQ(vyn_ip_filter_list_del(l, &udp), 0);
    EXPECT_EQ(+l->count, 2u);
    EXPECT_EQ(vyn_ip_filter_list_del(l, &r), 0);
    EXPECT_EQ(+l->count, 1u);
    // r2 moved from slot 1 to 0 when r was removed.
    EXPECT_EQ(vyn_ip_filter_list_find(l, &r2), 0);
    EXPECT_EQ(vyn_ip_filter_list_del(l, &r), -1);
    vyn_ip_filter_address_list_release(l);

    vyn_ip_filter_list *none = vyn_create_ip_filter_address_list(0);
    EXPECT_EQ(vyn_ip_filter_list_get_free_idx(none), -1);
    EXPECT_EQ(vyn_ip_filter_list_update(none, &r), -1);
    vyn_ip_filter_address_list_release(none);
}

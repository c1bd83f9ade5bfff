/*
 * Checks the engine's hash function, hash map, LRU cache, fixed-block pool and doubly linked list
 * through their return values, counters and links. The containers take their memory from a
 * vyn_heap that the test creates for itself, and some tests compare the heap's block count before
 * and after to see that everything came back. A container is released by hand before its heap
 * goes. Arrays and deleted entries handed to the caller are given back while the heap or map they
 * came from still exists.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "murmurhash.h"
#include "vyn_alloc.h"
#include "vyn_doubly_linked_list.h"
#include "vyn_fixed_pool.h"
#include "vyn_hash32.h"
#include "vyn_lru32.h"

namespace {

// Declared first in a test, so it is destroyed last. The destructor also runs when a failed ASSERT
// returns early and skips the container's own release.
struct Heap {
    vyn_heap *heap = vyn_heap_create(4096, 1);
    ~Heap() { vyn_heap_release(heap); }
};

// Takes the length from the entry, not from a terminator, so values may hold zero bytes. The entry
// must not be null: wrap a lookup in this only when the key is known to be there.
std::string value_of(const vyn_kv32 *kv) {
    return std::string(static_cast<const char *>(vyn_kv32_get_value(kv)), kv->value->len);
}

// Passes the size explicitly, so an empty string becomes a key of length 0 with a valid pointer.
vyn_kv32 *set(vyn_hash32_map *m, const std::string &k, const std::string &v) {
    return vyn_hash32_set(m, k.data(), static_cast<uint32_t>(k.size()), v.data(),
                          static_cast<uint32_t>(v.size()));
}

vyn_kv32 *get(vyn_hash32_map *m, const std::string &k) {
    return vyn_hash32_get(m, k.data(), static_cast<uint32_t>(k.size()));
}

}  // namespace

TEST(MurmurHash, KnownValues) {
    struct {
        std::string key;
        uint32_t hash;
    } cases[] = {
        {"", 0x0},
        {"a", 0x92685f5e},
        {"ab", 0x1aa14063},
        {"abc", 0x13577c9b},
        {"abcd", 0x26873021},
        {"hello world", 0x44a81419},
        {std::string("\xff\x00\x80\x7f\x01", 5), 0xfe90d161},
    };
    // The length comes from the string. The last key was built with an explicit size of 5, so
    // hashing goes on past its zero byte, where a plain literal would have ended.
    for (const auto &c : cases) EXPECT_EQ(murmurhash_hash(c.key.data(), c.key.size()), c.hash);
}

TEST(Hash32, SetGetAndChainOrder) {
    Heap h;
    vyn_hash32_map *m = vyn_hash32_create(h.heap, 1);  // one bucket: every key shares a chain
    // Each key is a prefix of the one before it, and all sit in one chain, so a lookup that
    // compared bytes without comparing lengths would return the wrong entry.
    for (const char *k : {"abc", "ab", ""}) {
        vyn_kv32 *added = set(m, k, "1");
        ASSERT_NE(added, nullptr) << '"' << k << '"';
        EXPECT_EQ(added, get(m, k));
    }
    set(m, "ab", "2");
    set(m, "", "3");
    // Still three: the two later calls replaced the values of keys already present.
    EXPECT_EQ(m->count, 3u);
    EXPECT_EQ(value_of(get(m, "ab")), "2");
    EXPECT_EQ(value_of(get(m, "abc")), "1");
    EXPECT_EQ(value_of(get(m, "")), "3");
    // "a" shares the chain and is a prefix of two stored keys, yet it was never added.
    EXPECT_EQ(get(m, "a"), nullptr);

    vyn_kv32 *present = set(m, "ab", "9");
    ASSERT_NE(present, nullptr);
    EXPECT_EQ(present, get(m, "ab"));
    EXPECT_EQ(value_of(present), "9");

    // n goes in as the most entries wanted and comes out as the number written: 10 becomes 3 here.
    // The order is that of insertion, and "ab" has kept its middle place although its value was
    // replaced twice.
    uint32_t n = 10;
    vyn_kv32 **all = vyn_hash32_array(m, &n);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(all[0]->key->data), all[0]->key->len), "abc");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(all[1]->key->data), all[1]->key->len), "ab");
    EXPECT_EQ(all[2]->key->len, 0u);
    // The array is the caller's to free on the map's heap; the entries it points to still belong
    // to the map.
    vyn_heap_free(h.heap, all);
    // A limit below the entry count cuts the listing, so n stays 2 with three entries in the map.
    n = 2;
    all = vyn_hash32_array(m, &n);
    EXPECT_EQ(n, 2u);
    vyn_heap_free(h.heap, all);

    // Deleting unlinks the entry and hands it to the caller, who must release it through the same
    // map. A second delete of the key finds nothing.
    vyn_kv32 *gone = vyn_hash32_del(m, "abc", 3);
    ASSERT_NE(gone, nullptr);
    vyn_kv32_release(m, gone);
    EXPECT_EQ(vyn_hash32_del(m, "abc", 3), nullptr);
    EXPECT_EQ(value_of(get(m, "ab")), "9");
    EXPECT_EQ(m->count, 2u);
    // With one bucket the chain's own counter must equal the map's total; a delete has to lower
    // both.
    EXPECT_EQ(m->buckets[0].count, 2u);
    vyn_hash32_release(m);
}

TEST(Hash32, PointerValuesAndLongerValues) {
    Heap h;
    vyn_hash32_map *m = vyn_hash32_create(h.heap, 16);
    int target = 0;
    const uint64_t key = 0x1122334455667788ull;
    // A value length of 0 stores the pointer itself instead of copying bytes, which is why the
    // value read back below is the address of target.
    vyn_kv32 *added = vyn_hash32_set(m, &key, 8, &target, 0);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(vyn_hash32_get(m, &key, 8), added);
    EXPECT_EQ(vyn_kv32_get_value(added), &target);

    // A value longer than the one the entry was made with lands in a fresh entry.
    ASSERT_NE(set(m, "k", "short"), nullptr);
    const std::string longer(200, 'L');
    vyn_kv32 *kv = set(m, "k", longer);
    ASSERT_NE(kv, nullptr);
    EXPECT_EQ(kv, get(m, "k"));
    EXPECT_EQ(value_of(kv), longer);
    // The pointer entry and "k": the replaced short entry is no longer counted.
    EXPECT_EQ(m->count, 2u);
    // And a shorter one is written in place.
    EXPECT_EQ(set(m, "k", "tiny"), kv);
    EXPECT_EQ(value_of(kv), "tiny");

    // store always makes a fresh entry.
    const uint32_t blocks = h.heap->count;
    // Returns a status, 0 for success, where set returns the entry. kv points to the replaced
    // entry from here on and must not be used again.
    EXPECT_EQ(vyn_hash32_store(m, "k", 1, "again", 5), 0);
    EXPECT_EQ(value_of(get(m, "k")), "again");
    EXPECT_EQ(m->count, 2u);
    EXPECT_EQ(h.heap->count, blocks);  // the old entry went back to the heap
    vyn_hash32_release(m);

    // No block for the entry: null, and the map is as it was.
    vyn_heap *full = vyn_heap_create(2, 0);
    vyn_hash32_map *small = vyn_hash32_create(full, 4);  // takes both blocks
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(set(small, "k", "v"), nullptr);
    EXPECT_EQ(small->count, 0u);
    EXPECT_EQ(get(small, "k"), nullptr);
    vyn_hash32_release(small);
    vyn_heap_release(full);
}

TEST(Hash32, KeyListings) {
    Heap h;
    vyn_hash32_map *m = vyn_hash32_create(h.heap, 8);
    uint32_t n = 5;
    // An empty map yields a null array and sets n to 0, so there is nothing to free.
    EXPECT_EQ(vyn_hash32_uint32_keys(m, &n), nullptr);
    EXPECT_EQ(n, 0u);
    std::set<uint64_t> keys = {1, 0xdeadbeef, 0x0102030405060708ull};
    for (uint64_t k : keys) vyn_hash32_set(m, &k, 8, "v", 1);
    n = 10;
    uint64_t *k64 = vyn_hash32_uint64_keys(m, &n);
    ASSERT_EQ(n, 3u);
    // Compared as sets, because the listing follows the buckets and not the order of insertion.
    EXPECT_EQ(std::set<uint64_t>(k64, k64 + 3), keys);
    n = 10;
    // Listing 8-byte keys as 32-bit numbers keeps the low half of each: 0x0102030405060708 appears
    // as 0x05060708. The three keys were picked with different low halves, so none merge in the
    // set.
    uint32_t *k32 = vyn_hash32_uint32_keys(m, &n);
    std::set<uint32_t> low;
    for (uint64_t k : keys) low.insert(static_cast<uint32_t>(k));
    EXPECT_EQ(std::set<uint32_t>(k32, k32 + n), low);
    n = 10;
    uint8_t **ks = vyn_hash32_string_keys(m, &n);
    std::set<uint64_t> viaptr;
    for (uint32_t i = 0; i < n; i++) {
        uint64_t k;
        // The listing holds pointers to the key bytes, without lengths. The reader must know that
        // these keys are 8 bytes; memcpy avoids relying on their alignment.
        memcpy(&k, ks[i], 8);
        viaptr.insert(k);
    }
    EXPECT_EQ(viaptr, keys);
    vyn_heap_free(h.heap, k64);
    vyn_heap_free(h.heap, k32);
    vyn_heap_free(h.heap, ks);
    vyn_hash32_release(m);
}

// Runs the same random operations on the map and on a std::map and compares them after each step.
// The fixed seed makes a failure repeatable with the same build.
TEST(Hash32, MatchesAReferenceMapOnRandomOperations) {
    Heap h;
    vyn_hash32_map *m = vyn_hash32_create(h.heap, 7);
    std::map<std::string, std::string> model;
    std::mt19937 rng(99);
    for (int i = 0; i < 20000; i++) {
        // Zero to five copies of one of three letters give 1 + 5 * 3 = 16 different keys. In 7
        // buckets some chain must hold at least three, and keys recur often enough to exercise
        // replacing and deleting.
        const std::string k(rng() % 6, static_cast<char>('a' + rng() % 3));
        // Lengths 0 to 39 make values both grow and shrink on replacement, and include the empty
        // value.
        const std::string v(rng() % 40, static_cast<char>('0' + rng() % 10));
        switch (rng() % 4) {
            case 0:
                set(m, k, v);
                model[k] = v;
                break;
            case 1:
                ASSERT_EQ(vyn_hash32_store(m, k.data(), static_cast<uint32_t>(k.size()), v.data(),
                                           static_cast<uint32_t>(v.size())),
                          0);
                model[k] = v;
                break;
            case 2:
                if (vyn_kv32 *kv = vyn_hash32_del(m, k.data(), static_cast<uint32_t>(k.size()))) {
                    vyn_kv32_release(m, kv);
                    ASSERT_EQ(model.erase(k), 1u);
                } else {
                    ASSERT_EQ(model.count(k), 0u);
                }
                break;
            default: {
                vyn_kv32 *kv = get(m, k);
                ASSERT_EQ(kv != nullptr, model.count(k) == 1);
                if (kv != nullptr) {
                    // The check above has established that the key is in the model, so operator[]
                    // cannot insert one here and upset the size comparison below.
                    ASSERT_EQ(value_of(kv), model[k]);
                }
            }
        }
        // Checked after every operation, so a duplicate or lost entry shows at the step that
        // caused it.
        ASSERT_EQ(m->count, model.size());
    }
    vyn_hash32_release(m);
}

TEST(Lru32, EvictsTheLeastRecentlyUsed) {
    Heap h;
    vyn_lru32 *c = vyn_lru32_create(h.heap, 2, 0);
    int a = 1, b = 2, x = 3;
    // put returns the pointer it pushed out of the cache, or null when nothing had to go.
    EXPECT_EQ(vyn_lru32_put(c, "A", 1, &a), nullptr);
    EXPECT_EQ(vyn_lru32_put(c, "B", 1, &b), nullptr);
    // The lookup moves A ahead of B. Without it A would be the oldest and the next put would
    // return &a.
    ASSERT_NE(vyn_lru32_get(c, "A", 1), nullptr);
    EXPECT_EQ(vyn_lru32_put(c, "C", 1, &x), &b);  // B was used least recently
    EXPECT_EQ(vyn_lru32_hash_get(c, "B", 1), nullptr);
    EXPECT_EQ(vyn_lru32_get_head(c), &x);
    EXPECT_EQ(vyn_lru32_get_tail(c), &a);

    // The same key with the same pointer changes nothing but the order.
    EXPECT_EQ(vyn_lru32_put(c, "A", 1, &a), nullptr);
    EXPECT_EQ(vyn_lru32_get_head(c), &a);
    EXPECT_EQ(c->count, 2u);
    // The order goes from A, C to C, A.
    vyn_lru32_movetohead(c, "C", 1);
    EXPECT_EQ(vyn_lru32_get_head(c), &x);

    EXPECT_EQ(vyn_lru32_pop_by_key(c, "A", 1), &a);
    EXPECT_EQ(vyn_lru32_pop_by_key(c, "A", 1), nullptr);
    // A is already out, so C is the last entry and the tail pop that follows finds an empty cache.
    EXPECT_EQ(vyn_lru32_pop_head(c), &x);
    EXPECT_EQ(vyn_lru32_pop_tail(c), nullptr);
    EXPECT_EQ(c->count, 0u);
    vyn_lru32_release(c);
}

TEST(Lru32, StoredCopiesAndFixedBlocks) {
    Heap h;
    // Taken before the cache exists, so the later comparison covers the cache's own blocks as well
    // as its entries.
    const uint32_t before = h.heap->count;
    vyn_lru32 *c = vyn_lru32_create(h.heap, 2, 0);
    EXPECT_EQ(vyn_lru32_fixed_store(c, "k", 1, "x"), nullptr);  // no fixed-size values here
    // The length 6 counts the terminator, which the string comparison below needs in the stored
    // copy.
    auto *v1 = static_cast<char *>(vyn_lru32_store(c, "k1", 2, "first", 6));
    ASSERT_NE(v1, nullptr);
    EXPECT_STREQ(static_cast<char *>(vyn_lru32_get(c, "k1", 2)->value), "first");
    vyn_lru32_store(c, "k1", 2, "replaced", 9);
    // The value is looked up again and not read through v1, which dates from before the
    // replacement.
    EXPECT_STREQ(static_cast<char *>(vyn_lru32_get(c, "k1", 2)->value), "replaced");
    vyn_lru32_store(c, "k2", 2, "second", 7);
    vyn_lru32_store(c, "k3", 2, "third", 6);  // evicts k1 and frees its copy
    EXPECT_EQ(vyn_lru32_hash_get(c, "k1", 2), nullptr);
    vyn_lru32_release(c);
    EXPECT_EQ(h.heap->count, before);  // every block the cache took is back

    const uint32_t rec = VYN_LRU32_PRINT_RECORD;
    vyn_lru32 *f = vyn_lru32_create(h.heap, 3, rec);
    // Each record is filled with one number, so its first byte is enough to tell which one was
    // printed.
    std::vector<uint8_t> r1(rec, 1), r2(rec, 2), r3(rec, 3), r4(rec, 4);
    ASSERT_NE(vyn_lru32_fixed_store(f, "a", 1, r1.data()), nullptr);
    vyn_lru32_fixed_store(f, "b", 1, r2.data());
    // Overwriting also makes "a" the newest entry. That leaves "b" as the oldest when "d" needs
    // room in a cache of three.
    vyn_lru32_fixed_store(f, "a", 1, r3.data());  // overwrite in place
    EXPECT_EQ(memcmp(vyn_lru32_hash_get(f, "a", 1)->value, r3.data(), rec), 0);
    vyn_lru32_fixed_store(f, "c", 1, r1.data());
    vyn_lru32_fixed_store(f, "d", 1, r4.data());  // evicts b, the oldest
    EXPECT_EQ(vyn_lru32_hash_get(f, "b", 1), nullptr);
    std::vector<uint8_t> out(rec * 5, 0xee);
    EXPECT_EQ(vyn_lru32_hash_print_all(f, out.data(), 5), 3u);
    // A multiset, because the print order is not part of the check: 3 is the overwritten "a", 1 is
    // "c" and 4 is "d".
    std::multiset<uint8_t> firsts = {out[0], out[rec], out[2 * rec]};
    EXPECT_EQ(firsts, (std::multiset<uint8_t>{1, 3, 4}));
    EXPECT_EQ(out[3 * rec], 0xee);  // nothing beyond the entries
    EXPECT_EQ(vyn_lru32_hash_print_all(f, out.data(), 1), 1u);
    vyn_lru32_release(f);
    EXPECT_EQ(h.heap->count, before);

    // Copies shorter than a record are read no further than their length.
    vyn_lru32 *s = vyn_lru32_create(h.heap, 2, 0);
    const std::string shorter = "short";
    vyn_lru32_store(s, "s", 1, shorter.data(), static_cast<uint32_t>(shorter.size()));
    std::vector<uint8_t> expected(rec, 0);
    memcpy(expected.data(), shorter.data(), shorter.size());
    ASSERT_EQ(vyn_lru32_hash_print_all(s, out.data(), 1), 1u);
    // out still holds bytes of the earlier records, so the zeros after "short" must have been
    // written by the print call.
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + rec), expected);
    vyn_lru32_release(s);

    vyn_lru32 *none = vyn_lru32_create(h.heap, 0, 0);
    int z = 0;
    // A refused value comes back the same way as an evicted one, so a caller that disposes of
    // whatever put returns covers both cases.
    EXPECT_EQ(vyn_lru32_put(none, "z", 1, &z), &z);  // no node: the value comes back
    vyn_lru32_release(none);
}

TEST(FixedPool, HandsOutBlocksLastInFirstOut) {
    Heap h;
    vyn_fixed_pool *p = vyn_fixed_pool_create(h.heap, 3, 24, 0);
    void *a = vyn_fixed_pool_pop(p), *b = vyn_fixed_pool_pop(p), *c = vyn_fixed_pool_pop(p);
    EXPECT_EQ(std::set<void *>({a, b, c}).size(), 3u);
    EXPECT_EQ(vyn_fixed_pool_pop(p), nullptr);
    // push returns the number of free blocks after it, so 0 can stand for a refusal. b and then a
    // go in, and a comes out first.
    EXPECT_EQ(vyn_fixed_pool_push(p, b), 1);
    EXPECT_EQ(vyn_fixed_pool_push(p, a), 2);
    EXPECT_EQ(vyn_fixed_pool_pop(p), a);
    EXPECT_EQ(vyn_fixed_pool_push(p, a), 2);
    EXPECT_EQ(vyn_fixed_pool_push(p, c), 3);
    int stray;
    EXPECT_EQ(vyn_fixed_pool_push(p, &stray), 0);  // full: not taken
    EXPECT_EQ(p->free_count, 3u);
    vyn_fixed_pool_release(h.heap, p);
}

TEST(FixedPool, ChunkedPoolGrowsToItsMaximum) {
    Heap h;
    const uint32_t before = h.heap->count;
    vyn_fixed_pool *p = vyn_chunked_fixed_pool_create(h.heap, 2, 7, 16, 1);
    std::set<void *> seen;
    for (int i = 0; i < 7; i++) {
        auto *b = static_cast<uint8_t *>(vyn_fixed_pool_pop(p));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b[0] | b[15], 0);  // zero when first made
        // Fills the whole block, so that a later block overlapping this one would fail the zero
        // check on its first or last byte.
        memset(b, 0xab, 16);
        seen.insert(b);
    }
    EXPECT_EQ(seen.size(), 7u);
    EXPECT_EQ(vyn_fixed_pool_pop(p), nullptr);
    EXPECT_EQ(p->blocks_made, 7u);
    // Doubling would make the third chunk 4 blocks, but 2 + 2 + 4 is 8, so it is cut to reach
    // exactly 7.
    EXPECT_EQ(p->chunk_count, 3u);  // 2, then 2, then the 3 left of 4
    for (void *b : seen) EXPECT_GT(vyn_fixed_pool_push(p, b), 0);
    vyn_fixed_pool_release(h.heap, p);
    EXPECT_EQ(h.heap->count, before);

    vyn_fixed_pool *fixed = vyn_chunked_fixed_pool_create(h.heap, 1, 4, 16, 0);
    EXPECT_NE(vyn_fixed_pool_pop(fixed), nullptr);
    EXPECT_EQ(vyn_fixed_pool_pop(fixed), nullptr);  // not chunked: no further blocks
    vyn_fixed_pool_release(h.heap, fixed);
}

TEST(DoublyLinkedList, LinksAndChecks) {
    Heap h;
    vyn_doubly_linked_list *l = vyn_doubly_linked_list_create(h.heap);
    // The nodes belong to the caller and here live on the stack; the list just links them and
    // never has to free them.
    vyn_doubly_linked_list_node n[4]{};
    vyn_doubly_linked_list_node stranger{};
    EXPECT_EQ(vyn_doubly_linked_list_pop(l, &stranger), 0);     // empty list: left alone
    for (auto &node : n) vyn_doubly_linked_list_add(l, &node);  // head n3 n2 n1 n0 tail
    EXPECT_EQ(l->count, 4u);
    // -1 reports a node that is not in a list with entries. Compare the 0 for the empty list
    // above, which is also the result of a successful removal.
    EXPECT_EQ(vyn_doubly_linked_list_pop(l, &stranger), -1);
    EXPECT_EQ(l->count, 4u);
    EXPECT_EQ(vyn_doubly_linked_list_pop(l, &n[2]), 0);  // a middle node
    EXPECT_EQ(n[3].next, &n[1]);
    EXPECT_EQ(n[1].prev, &n[3]);
    // Moving the tail has to give the list a new tail, n1, as well as a new head.
    vyn_doubly_linked_list_move_head(l, &n[0]);  // head n0 n3 n1 tail
    EXPECT_EQ(l->head, &n[0]);
    EXPECT_EQ(l->tail, &n[1]);
    EXPECT_EQ(vyn_doubly_linked_list_pop_tail(l), &n[1]);
    EXPECT_EQ(vyn_doubly_linked_list_pop_head(l), &n[0]);
    EXPECT_EQ(l->count, 1u);
    vyn_doubly_linked_list_move_head(l, &n[3]);  // one node: nothing to do
    EXPECT_EQ(vyn_doubly_linked_list_pop(l, &n[3]), 0);
    EXPECT_EQ(l->head, nullptr);
    EXPECT_EQ(vyn_doubly_linked_list_pop_head(l), nullptr);

    // A list whose head and tail disagree with its count gives nothing.
    vyn_doubly_linked_list_add(l, &n[0]);
    // With a count of 1 the head and tail must be the same node. Breaking that on purpose makes
    // the pop refuse and leave the count alone.
    l->tail = &n[1];
    EXPECT_EQ(vyn_doubly_linked_list_pop_head(l), nullptr);
    EXPECT_EQ(l->count, 1u);
    vyn_doubly_linked_list_release(l);
}

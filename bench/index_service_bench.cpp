// The index service: posts handled per second while the cache fills up to 100,000 nodes, then
// posts and requests among those nodes, and the memory that each node record costs (the
// 848-byte record plus the cache's own bookkeeping), measured on the instance heap.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core_fixture.h"
#include "vyn_alloc.h"
#include "vyn_binary.h"
#include "vyn_index_service_worker.h"
#include "vyn_payload16.h"

namespace {

constexpr uint32_t kNodes = 100000;

struct Service {
    vyn_core *core = nullptr;
    vyn_index_service_ctx *ctx = nullptr;
    uint64_t heap_before = 0;

    Service() {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.node_worker = 0;
        conf.pf_worker_count = 0;
        conf.index_service_worker = 1;
        conf.index_service_lru_size = kNodes;
        conf.max_heap_blocks = 1048576;
        fixture::Options opt;
        fixture::Peer self;
        self.id = 1;
        self.tun4 = "10.1.0.1";
        opt.nodes.push_back(self);
        core = fixture::create(conf, opt);
        if (core == nullptr) abort();
        ctx = static_cast<vyn_index_service_ctx *>(core->index_service_worker->ctx);
        heap_before = core->heap->bytes_with_headers;
    }
    ~Service() { fixture::destroy(core); }
};

// A post of node i from 10.x.y.z:9001 (the echo goes to a closed socket: sockets are -1).
std::vector<uint8_t> post_slot(uint32_t i) {
    std::vector<uint8_t> slot(VYN_QUEUE_SLOT_HEADER_LEN + sizeof(vyn_index_post), 0);
    auto *s = reinterpret_cast<vyn_queue_slot *>(slot.data());
    s->src.family = VYN_AF_INET;
    s->src.addr.v4.sin_family = AF_INET;
    s->src.addr.v4.sin_port = htons(9001);
    s->src.addr.v4.sin_addr.s_addr = htonl(0x0a000000u + i);
    auto *p = reinterpret_cast<vyn_index_post *>(s->frame);
    vyn_payload16_set_data_len(reinterpret_cast<vyn_payload16 *>(p),
                               sizeof(vyn_index_post) - VYN_PAYLOAD16_HEADER_LEN);
    p->head[2] = VYN_PAYLOAD_INDEX;
    p->head[3] = VYN_INDEX_POST;
    p->mark = 'p';
    p->slot = 'a';
    memcpy(p->key512, &i, sizeof(i));
    p->key512[63] = 0x5a;
    vyn_put_be64(p->node_id, 1000 + i);
    return slot;
}

void BM_IndexServiceFill(benchmark::State &state) {
    std::vector<std::vector<uint8_t>> slots;
    slots.reserve(kNodes);
    for (uint32_t i = 0; i < kNodes; i++) slots.push_back(post_slot(i));
    double per_record = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto *service = new Service();
        service->ctx->now_sec = 1700000000;
        service->ctx->now_usec = 1700000000ull * 1000000;
        state.ResumeTiming();
        for (const auto &s : slots) {
            vyn_index_service_handle(service->ctx,
                                     reinterpret_cast<const vyn_queue_slot *>(s.data()));
        }
        state.PauseTiming();
        if (vyn_index_service_count(service->ctx) != kNodes) abort();
        per_record =
            static_cast<double>(service->core->heap->bytes_with_headers - service->heap_before) /
            kNodes;
        delete service;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kNodes);
    // The cache and its pools are made at init for the full capacity, so the bytes counted
    // from before the first post undercount; the record cost below is taken from an empty
    // cache instead.
    state.counters["heap_bytes_per_record_after_init"] = per_record;
}
BENCHMARK(BM_IndexServiceFill)->Unit(benchmark::kMillisecond)->Iterations(3);

// Heap bytes per record of a cache of 100,000 full records: from before the worker exists.
void BM_IndexServiceMemory(benchmark::State &state) {
    double per_record = 0;
    for (auto _ : state) {
        vyn_conf conf;
        fixture::default_conf(&conf, "");
        conf.node_worker = 0;
        conf.pf_worker_count = 0;
        conf.max_heap_blocks = 1048576;
        fixture::Options opt;
        fixture::Peer self;
        self.id = 1;
        self.tun4 = "10.1.0.1";
        opt.nodes.push_back(self);
        vyn_core *core = fixture::create(conf, opt);
        if (core == nullptr) abort();
        const uint64_t before = core->heap->bytes_with_headers;
        core->conf->index_service_lru_size = kNodes;
        vyn_worker *w = vyn_worker_init("index_service_worker", core);
        core->index_service_worker = w;
        auto *ctx = static_cast<vyn_index_service_ctx *>(w->ctx);
        ctx->now_sec = 1700000000;
        for (uint32_t i = 0; i < kNodes; i++) {
            const std::vector<uint8_t> s = post_slot(i);
            vyn_index_service_handle(ctx, reinterpret_cast<const vyn_queue_slot *>(s.data()));
        }
        per_record = static_cast<double>(core->heap->bytes_with_headers - before) / kNodes;
        fixture::destroy(core);
    }
    state.counters["bytes_per_record"] = per_record;
    state.counters["limit_848_plus_25pct"] = 848 * 1.25;
}
BENCHMARK(BM_IndexServiceMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

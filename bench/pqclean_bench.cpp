// Raw speed of the post-quantum library under the engine's KEM and signature layer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

extern "C" {
#include <crypto_kem/ml-kem-768/clean/api.h>
#include <crypto_sign/ml-dsa-44/clean/api.h>
}

// Measures one ML-KEM-768 encapsulation and one ML-DSA-44 signature per iteration. Each benchmark
// sizes its buffers from the library's constants and makes a key pair before its loop, so
// allocation and key generation stay out of the time. The loop then reuses the same key and
// overwrites the same output.
static void MlKem768Encaps(benchmark::State &state) {
    std::vector<uint8_t> pk(PQCLEAN_MLKEM768_CLEAN_CRYPTO_PUBLICKEYBYTES);
    std::vector<uint8_t> sk(PQCLEAN_MLKEM768_CLEAN_CRYPTO_SECRETKEYBYTES);
    std::vector<uint8_t> ct(PQCLEAN_MLKEM768_CLEAN_CRYPTO_CIPHERTEXTBYTES);
    std::vector<uint8_t> ss(PQCLEAN_MLKEM768_CLEAN_CRYPTO_BYTES);
    PQCLEAN_MLKEM768_CLEAN_crypto_kem_keypair(pk.data(), sk.data());
    for (auto _ : state) {
        PQCLEAN_MLKEM768_CLEAN_crypto_kem_enc(ct.data(), ss.data(), pk.data());
        // Hands the output pointer to the benchmark library so the result counts as used.
        benchmark::DoNotOptimize(ss.data());
    }
}
BENCHMARK(MlKem768Encaps);

// ML-DSA signing repeats until a candidate passes its bounds checks, so the time depends on how
// many attempts are needed.
static void MlDsa44Sign(benchmark::State &state) {
    std::vector<uint8_t> pk(PQCLEAN_MLDSA44_CLEAN_CRYPTO_PUBLICKEYBYTES);
    std::vector<uint8_t> sk(PQCLEAN_MLDSA44_CLEAN_CRYPTO_SECRETKEYBYTES);
    std::vector<uint8_t> sig(PQCLEAN_MLDSA44_CLEAN_CRYPTO_BYTES);
    std::vector<uint8_t> msg(64, 0x5a);
    PQCLEAN_MLDSA44_CLEAN_crypto_sign_keypair(pk.data(), sk.data());
    size_t siglen = 0;
    for (auto _ : state) {
        PQCLEAN_MLDSA44_CLEAN_crypto_sign_signature(sig.data(), &siglen, msg.data(), msg.size(),
                                                    sk.data());
        benchmark::DoNotOptimize(sig.data());
    }
}
BENCHMARK(MlDsa44Sign);

BENCHMARK_MAIN();

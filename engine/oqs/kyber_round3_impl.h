// Included once per parameter set by kyber_768.cpp and kyber_1024.cpp; no include guard.
// Kyber (round 3) on the ML-KEM primitives of one PQClean parameter set. The including file
// defines KYBER_NS(name) as that set's PQClean prefix and includes its headers. Round 3
// differs from ML-KEM in three places, all marked below: G takes the seed without the rank
// byte, the random message is hashed before use, and the key is derived from K-bar and H(c)
// (implicit rejection puts z in K-bar's place). Sizes and key layout are ML-KEM's.

namespace {

void indcpa_keypair_round3(uint8_t pk[KYBER_INDCPA_PUBLICKEYBYTES],
                           uint8_t sk[KYBER_INDCPA_SECRETKEYBYTES],
                           const uint8_t d[KYBER_SYMBYTES]) {
    uint8_t buf[2 * KYBER_SYMBYTES];
    const uint8_t *publicseed = buf;
    const uint8_t *noiseseed = buf + KYBER_SYMBYTES;
    polyvec a[KYBER_K], e, pkpv, skpv;
    uint8_t nonce = 0;

    hash_g(buf, d, KYBER_SYMBYTES);  // round 3: (rho, sigma) = G(d)
    KYBER_NS(gen_matrix)(a, publicseed, 0);
    for (unsigned i = 0; i < KYBER_K; i++)
        KYBER_NS(poly_getnoise_eta1)(&skpv.vec[i], noiseseed, nonce++);
    for (unsigned i = 0; i < KYBER_K; i++)
        KYBER_NS(poly_getnoise_eta1)(&e.vec[i], noiseseed, nonce++);
    KYBER_NS(polyvec_ntt)(&skpv);
    KYBER_NS(polyvec_ntt)(&e);
    for (unsigned i = 0; i < KYBER_K; i++) {
        KYBER_NS(polyvec_basemul_acc_montgomery)(&pkpv.vec[i], &a[i], &skpv);
        KYBER_NS(poly_tomont)(&pkpv.vec[i]);
    }
    KYBER_NS(polyvec_add)(&pkpv, &pkpv, &e);
    KYBER_NS(polyvec_reduce)(&pkpv);

    KYBER_NS(polyvec_tobytes)(sk, &skpv);
    KYBER_NS(polyvec_tobytes)(pk, &pkpv);
    memcpy(pk + KYBER_POLYVECBYTES, publicseed, KYBER_SYMBYTES);
    OQS_MEM_cleanse(buf, sizeof buf);
    OQS_MEM_cleanse(&skpv, sizeof skpv);
    OQS_MEM_cleanse(&e, sizeof e);
}

OQS_STATUS keypair_round3(uint8_t *pk, uint8_t *sk) {
    uint8_t d[KYBER_SYMBYTES];
    PQCLEAN_randombytes(d, sizeof d);
    indcpa_keypair_round3(pk, sk, d);
    OQS_MEM_cleanse(d, sizeof d);
    memcpy(sk + KYBER_INDCPA_SECRETKEYBYTES, pk, KYBER_PUBLICKEYBYTES);
    hash_h(sk + KYBER_SECRETKEYBYTES - 2 * KYBER_SYMBYTES, pk, KYBER_PUBLICKEYBYTES);
    PQCLEAN_randombytes(sk + KYBER_SECRETKEYBYTES - KYBER_SYMBYTES, KYBER_SYMBYTES);  // z
    return OQS_SUCCESS;
}

OQS_STATUS encaps_round3(uint8_t *ct, uint8_t *ss, const uint8_t *pk) {
    uint8_t buf[2 * KYBER_SYMBYTES];
    uint8_t kr[2 * KYBER_SYMBYTES];
    PQCLEAN_randombytes(buf, KYBER_SYMBYTES);
    hash_h(buf, buf, KYBER_SYMBYTES);  // round 3: m = H(random)
    hash_h(buf + KYBER_SYMBYTES, pk, KYBER_PUBLICKEYBYTES);
    hash_g(kr, buf, 2 * KYBER_SYMBYTES);
    KYBER_NS(indcpa_enc)(ct, buf, pk, kr + KYBER_SYMBYTES);
    hash_h(kr + KYBER_SYMBYTES, ct, KYBER_CIPHERTEXTBYTES);
    shake256(ss, KYBER_SSBYTES, kr, 2 * KYBER_SYMBYTES);  // round 3: KDF(K-bar || H(c))
    OQS_MEM_cleanse(buf, sizeof buf);
    OQS_MEM_cleanse(kr, sizeof kr);
    return OQS_SUCCESS;
}

OQS_STATUS decaps_round3(uint8_t *ss, const uint8_t *ct, const uint8_t *sk) {
    uint8_t buf[2 * KYBER_SYMBYTES];
    uint8_t kr[2 * KYBER_SYMBYTES];
    uint8_t cmp[KYBER_CIPHERTEXTBYTES];
    const uint8_t *pk = sk + KYBER_INDCPA_SECRETKEYBYTES;

    KYBER_NS(indcpa_dec)(buf, ct, sk);
    memcpy(buf + KYBER_SYMBYTES, sk + KYBER_SECRETKEYBYTES - 2 * KYBER_SYMBYTES, KYBER_SYMBYTES);
    hash_g(kr, buf, 2 * KYBER_SYMBYTES);
    KYBER_NS(indcpa_enc)(cmp, buf, pk, kr + KYBER_SYMBYTES);
    const int fail = KYBER_NS(verify)(ct, cmp, KYBER_CIPHERTEXTBYTES);
    hash_h(kr + KYBER_SYMBYTES, ct, KYBER_CIPHERTEXTBYTES);
    // Implicit rejection: a changed ciphertext yields KDF(z || H(c)), in constant time.
    KYBER_NS(cmov)
    (kr, sk + KYBER_SECRETKEYBYTES - KYBER_SYMBYTES, KYBER_SYMBYTES, static_cast<uint8_t>(fail));
    shake256(ss, KYBER_SSBYTES, kr, 2 * KYBER_SYMBYTES);
    OQS_MEM_cleanse(buf, sizeof buf);
    OQS_MEM_cleanse(kr, sizeof kr);
    return OQS_SUCCESS;
}

}  // namespace

#!/usr/bin/env python3
"""Second opinion on the three HPKE configurations, using the Python cryptography package.

  hpke_crosscheck.py [KIND SEED PUB INFO PT ENC CT]...

For each group: opens ENC/CT with the secret key SEED and seals PT to PUB, printing one line
"OPENED ENC2 CT2" (hex). Exits with 3 when cryptography >= 48 is not importable.
KIND is the key kind code (1 X25519, 2 X-Wing, 4 MLKEM1024-P384); byte strings are hex.
Secret keys are 32-byte seeds, expanded here independently with hashlib's SHAKE256.
"""
import hashlib
import sys


def probe():
    try:
        import cryptography
        from cryptography.hazmat.primitives import hpke  # noqa: F401
    except Exception:
        return 1
    major = int(cryptography.__version__.split(".")[0])
    return 0 if major >= 48 else 1


def suite(kind):
    from cryptography.hazmat.primitives import hpke
    kem = {1: hpke.KEM.X25519, 2: hpke.KEM.MLKEM768_X25519, 4: hpke.KEM.MLKEM1024_P384}[kind]
    kdf = hpke.KDF.HKDF_SHA512 if kind == 4 else hpke.KDF.HKDF_SHA256
    return hpke.Suite(kem, kdf, hpke.AEAD.CHACHA20_POLY1305)


def secret_key(kind, seed):
    from cryptography.hazmat.primitives import hpke
    from cryptography.hazmat.primitives.asymmetric import ec, mlkem, x25519
    if kind == 1:
        return x25519.X25519PrivateKey.from_private_bytes(seed)
    if kind == 2:
        e = hashlib.shake_256(seed).digest(96)
        return hpke.MLKEM768X25519PrivateKey(mlkem.MLKEM768PrivateKey.from_seed_bytes(e[:64]),
                                             x25519.X25519PrivateKey.from_private_bytes(e[64:]))
    e = hashlib.shake_256(seed).digest(112)
    return hpke.MLKEM1024P384PrivateKey(mlkem.MLKEM1024PrivateKey.from_seed_bytes(e[:64]),
                                        ec.derive_private_key(int.from_bytes(e[64:], "big"), ec.SECP384R1()))


def public_key(kind, pub):
    from cryptography.hazmat.primitives import hpke
    from cryptography.hazmat.primitives.asymmetric import ec, mlkem, x25519
    if kind == 1:
        return x25519.X25519PublicKey.from_public_bytes(pub)
    if kind == 2:
        return hpke.MLKEM768X25519PublicKey(mlkem.MLKEM768PublicKey.from_public_bytes(pub[:1184]),
                                            x25519.X25519PublicKey.from_public_bytes(pub[1184:]))
    return hpke.MLKEM1024P384PublicKey(mlkem.MLKEM1024PublicKey.from_public_bytes(pub[:1568]),
                                       ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP384R1(), pub[1568:]))


ENC_LEN = {1: 32, 2: 1120, 4: 1665}


def main(argv):
    if probe() != 0:
        return 3
    args = argv[1:]
    if len(args) % 7 != 0:
        return 2
    for i in range(0, len(args), 7):
        kind = int(args[i])
        seed, pub, info, pt, enc, ct = (bytes.fromhex(a) for a in args[i + 1:i + 7])
        s = suite(kind)
        opened = s.decrypt(enc + ct, secret_key(kind, seed), info=info)
        out = s.encrypt(pt, public_key(kind, pub), info=info)
        print(opened.hex(), out[:ENC_LEN[kind]].hex(), out[ENC_LEN[kind]:].hex())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/python3
"""Reference side of the sentence-encoder tests and benchmark, run by hand, never in CI.

  /usr/bin/python3 scripts/semantic/encoder_reference.py fixture MODEL_PATH
      writes the deterministic random model (the real tensor names and shapes of the
      12-layer, 384-wide encoder) to MODEL_PATH, and tests/fixtures/semantic/
      encoder_vectors.json: the model file's SHA-256 and the reference vector of each
      text of encoder_texts.json, computed with PyTorch.
  /usr/bin/python3 scripts/semantic/encoder_reference.py bench MODEL_PATH
      times one encoder pass at 128 tokens on one thread.

Needs Debian's python3-torch and python3-numpy. The tests rebuild the same model bytes
with tests/support/semantic_model.cpp (same generator, same header text) and check the
digest before they compare vectors.
"""
import hashlib
import json
import math
import os
import struct
import sys
import time

import numpy as np
import torch

HIDDEN, INTER, LAYERS, HEADS, VOCAB, POSITIONS, TYPES = 384, 1536, 12, 12, 30522, 512, 2
SEED = 0x5EED5EED
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "semantic")


def tensor_list():
    """(name, shape, kind) in file order; kind chooses the value range."""
    t = [("embeddings.word_embeddings.weight", [VOCAB, HIDDEN], "emb"),
         ("embeddings.position_embeddings.weight", [POSITIONS, HIDDEN], "emb"),
         ("embeddings.token_type_embeddings.weight", [TYPES, HIDDEN], "emb"),
         ("embeddings.LayerNorm.weight", [HIDDEN], "ln_w"),
         ("embeddings.LayerNorm.bias", [HIDDEN], "ln_b")]
    for i in range(LAYERS):
        p = "encoder.layer.%d." % i
        for part in ("query", "key", "value"):
            t.append((p + "attention.self.%s.weight" % part, [HIDDEN, HIDDEN], "w"))
            t.append((p + "attention.self.%s.bias" % part, [HIDDEN], "b"))
        t += [(p + "attention.output.dense.weight", [HIDDEN, HIDDEN], "w"),
              (p + "attention.output.dense.bias", [HIDDEN], "b"),
              (p + "attention.output.LayerNorm.weight", [HIDDEN], "ln_w"),
              (p + "attention.output.LayerNorm.bias", [HIDDEN], "ln_b"),
              (p + "intermediate.dense.weight", [INTER, HIDDEN], "w"),
              (p + "intermediate.dense.bias", [INTER], "b"),
              (p + "output.dense.weight", [HIDDEN, INTER], "w"),
              (p + "output.dense.bias", [HIDDEN], "b"),
              (p + "output.LayerNorm.weight", [HIDDEN], "ln_w"),
              (p + "output.LayerNorm.bias", [HIDDEN], "ln_b")]
    t += [("pooler.dense.weight", [HIDDEN, HIDDEN], "w"), ("pooler.dense.bias", [HIDDEN], "b")]
    return t


def uniform(start, count):
    """splitmix64 of the element's running number, top 24 bits as a value in [-1, 1)."""
    with np.errstate(over="ignore"):
        z = (np.arange(start, start + count, dtype=np.uint64) + np.uint64(SEED)) * np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    return ((z >> np.uint64(40)).astype(np.float64) / float(1 << 23) - 1.0).astype(np.float32)


def values(kind, u):
    if kind == "emb":
        return u * np.float32(0.1)
    if kind == "w":
        return u * np.float32(0.08)
    if kind == "b":
        return u * np.float32(0.02)
    if kind == "ln_w":
        return np.float32(1.0) + u * np.float32(0.1)
    return u * np.float32(0.05)


def header_text(tensors):
    entries, offset = [], 0
    for name, shape, _ in tensors:
        size = 4 * math.prod(shape)
        entries.append('"%s":{"dtype":"F32","shape":[%s],"data_offsets":[%d,%d]}'
                       % (name, ",".join(str(s) for s in shape), offset, offset + size))
        offset += size
    text = '{"__metadata__":{"format":"pt"},' + ",".join(entries) + "}"
    return text + " " * ((8 - len(text) % 8) % 8)


def write_model(path):
    tensors = tensor_list()
    header = header_text(tensors).encode()
    weights, counter = {}, 0
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        head = struct.pack("<Q", len(header)) + header
        f.write(head)
        digest.update(head)
        for name, shape, kind in tensors:
            n = math.prod(shape)
            data = values(kind, uniform(counter, n))
            counter += n
            raw = data.astype("<f4").tobytes()
            f.write(raw)
            digest.update(raw)
            weights[name] = torch.from_numpy(data.reshape(shape).copy())
    return weights, digest.hexdigest()


def layer_norm(x, w, b):
    return torch.nn.functional.layer_norm(x, (HIDDEN,), w, b, eps=1e-12)


def encode(weights, ids):
    """The pass the program runs: 128 positions, no attention mask, mean over all
    positions, L2 normalisation."""
    W = weights
    ids = torch.tensor(ids, dtype=torch.long)
    x = W["embeddings.word_embeddings.weight"][ids] + W["embeddings.position_embeddings.weight"][: len(ids)] \
        + W["embeddings.token_type_embeddings.weight"][0]
    x = layer_norm(x, W["embeddings.LayerNorm.weight"], W["embeddings.LayerNorm.bias"])
    d = HIDDEN // HEADS
    for i in range(LAYERS):
        p = "encoder.layer.%d." % i
        lin = lambda name, v: v @ W[p + name + ".weight"].T + W[p + name + ".bias"]
        q = lin("attention.self.query", x).view(-1, HEADS, d).transpose(0, 1)
        k = lin("attention.self.key", x).view(-1, HEADS, d).transpose(0, 1)
        v = lin("attention.self.value", x).view(-1, HEADS, d).transpose(0, 1)
        a = torch.softmax(q @ k.transpose(1, 2) / math.sqrt(d), dim=-1) @ v
        a = a.transpose(0, 1).reshape(-1, HIDDEN)
        x = layer_norm(lin("attention.output.dense", a) + x, W[p + "attention.output.LayerNorm.weight"],
                       W[p + "attention.output.LayerNorm.bias"])
        h = torch.nn.functional.gelu(lin("intermediate.dense", x))
        x = layer_norm(lin("output.dense", h) + x, W[p + "output.LayerNorm.weight"], W[p + "output.LayerNorm.bias"])
    pooled = x.mean(dim=0)
    return pooled / pooled.norm()


def main():
    mode, path = sys.argv[1], sys.argv[2]
    torch.set_num_threads(1)
    weights, digest = write_model(path)
    texts = json.load(open(os.path.join(FIXTURES, "encoder_texts.json"), encoding="utf-8"))
    if mode == "fixture":
        rows = []
        with torch.no_grad():
            for t in texts:
                vec = encode(weights, t["ids"])
                rows.append({"text": t["text"], "vector": [float(v) for v in vec]})
        out = {"model_sha256": digest, "vectors": rows}
        with open(os.path.join(FIXTURES, "encoder_vectors.json"), "w", encoding="utf-8") as f:
            f.write('{"model_sha256":"%s","vectors":[\n' % digest)
            f.write(",\n".join("  " + json.dumps(r, ensure_ascii=False) for r in rows))
            f.write("\n]}\n")
    else:
        with torch.no_grad():
            encode(weights, texts[1]["ids"])
            runs = 20
            start = time.perf_counter()
            for _ in range(runs):
                encode(weights, texts[1]["ids"])
            per = (time.perf_counter() - start) / runs
        print("torch %s, 1 thread: %.1f ms per 128-token pass" % (torch.__version__, per * 1000))


if __name__ == "__main__":
    main()

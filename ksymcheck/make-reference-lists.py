#!/usr/bin/env python3
"""Builds the reference kABI lists under data/ksymcheck/ from Debian kernel Module.symvers files.

Usage: make-reference-lists.py SYMVERS_DIR OUT_DIR

SYMVERS_DIR holds one "<header package>.symvers" file per Debian linux-headers package (the
Module.symvers of /usr/src/linux-headers-*/). Each list directory takes a fixed share of the
symbols that vmlinux exports in its first source (so the lists stay small, as a kABI white list
is) and writes, per list, those symbols with the CRCs of that list's kernel build.
"""
import hashlib
import os
import sys

# directory, file name pattern, header packages (list 0 first)
LAYOUT = [
    ("desktop/x86", "Module.kabi_x86_64_%d",
     ["6.1.0-%s-amd64" % v for v in ("47", "50", "53", "54", "55", "56")]),
    ("server/x86", "Module.kabi_x86_64_%d",
     ["6.1.0-57-amd64", "6.1.0-58-amd64", "6.12.121+deb12-amd64"]),
    ("desktop/arm64", "Module.kabi_aarch64_%d",
     ["6.1.0-%s-arm64" % v for v in ("47", "50", "53", "54", "55")]),
    ("server/arm64", "Module.kabi_aarch64_%d",
     ["6.1.0-56-arm64", "6.1.0-57-arm64", "6.1.0-58-arm64"]),
    ("desktop/mips", "Module.kabi_mips64_%d",
     ["6.1.0-47-mips64r2el", "6.1.0-50-mips64r2el", "6.1.0-47-octeon", "6.1.0-50-octeon"]),
    ("desktop/sw64", "Module.kabi_sw64_%d",
     ["6.1.0-47-loongson-3", "6.1.0-50-loongson-3", "6.1.0-50-octeon"]),
    ("server/loongarch", "Module.kabi_loongarch64_%d",
     ["6.1.0-47-loongson-3", "6.1.0-50-loongson-3", "6.1.0-50-mips64r2el"]),
]

# Symbols nearly every module uses; always controlled.
ALWAYS = {"module_layout", "_printk", "printk", "kfree", "kmalloc_caches", "__kmalloc",
          "kmem_cache_alloc_trace", "memcpy", "memset", "strcmp", "__fentry__",
          "__x86_return_thunk", "__stack_chk_fail", "mutex_lock", "mutex_unlock",
          "register_chrdev_region", "unregister_chrdev_region", "misc_register",
          "misc_deregister", "init_net", "jiffies", "msleep", "schedule"}

SHARE = 31  # of 256: about one vmlinux export in eight


def read_symvers(path):
    recs = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) >= 4 and fields[1] not in recs:
                recs[fields[1]] = fields
    return recs


def chosen(name):
    return name in ALWAYS or hashlib.sha1(name.encode()).digest()[0] < SHARE


def main():
    src, out = sys.argv[1], sys.argv[2]
    for directory, pattern, packages in LAYOUT:
        lists = [read_symvers(os.path.join(src, "linux-headers-%s.symvers" % p)) for p in packages]
        names = sorted(n for n, f in lists[0].items() if f[2] == "vmlinux" and chosen(n))
        os.makedirs(os.path.join(out, directory), exist_ok=True)
        for i, recs in enumerate(lists):
            with open(os.path.join(out, directory, pattern % i), "w", encoding="utf-8") as f:
                for n in names:
                    if n in recs:
                        f.write("\t".join(recs[n]) + "\n")


if __name__ == "__main__":
    main()

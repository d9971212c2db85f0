// The one signature the second build of the tool library changes (same symbol, C linkage).
#if ABI_BENCH_VARIANT == 1
extern "C" int abibench_probe(int x) { return x; }
#else
extern "C" long abibench_probe(long x, int y) { return x + y; }
#endif

// The radix tree against JudyL, std::map and absl::btree_map on the stress
// program's workload: keys are a random 31-bit base plus a 24-bit index, and
// each step deletes, replaces (three lookups, two replacements, a tag read and
// write), looks up and walks 16 successors, or inserts with a tag 0-3.
//
// Two populations: sparse, the state after the program's default 65,536 steps
// from empty (about 16,500 items), and dense, half the 2^24 window (about 8.4
// million items). Each op type is timed on those states; after the run a
// table gives ns per op, bytes per item and the ratios to JudyL against the
// goals: the step at least as fast, every op within 1.5x, memory within 2x.
//
// The other maps keep each item's tag in the item itself, as a caller of a
// plain map would; the radix tree keeps it in its nodes. Every walk reads the
// key of each item it returns, as the stress program does (it checks order
// and feeds the key to the next step), so no structure is timed on walks
// that never touch the items.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "heap_in_use.h"
#include "radix_tree.h"
#include "tree_structures.h"

namespace {

constexpr uint64_t kWindow = uint64_t(1) << 24;
constexpr uint64_t kSparseSteps = 65536;
constexpr unsigned kSuccessors = 16;
constexpr unsigned kBatch = 512;
// About one item in a thousand carries this tag: a filtered walk for it shows
// whether a structure skips what does not match.
constexpr uint8_t kRareTag = 7;
constexpr unsigned kRareEvery = 997;

// --- the workload --------------------------------------------------------

// The shadow table and key base of one run, as the stress program has them.
struct world {
	std::unique_ptr<item_rec[]> items{new item_rec[kWindow]()};
	uint64_t base = 0;
	item_rec probe{};
	rng64 rng{0};
	uint64_t present = 0;
	std::vector<uint32_t> touched;

	explicit world(uint64_t seed)
	{
		touched.reserve(kWindow);  // grown here, not inside a memory measurement
		reset(seed);
	}
	void reset(uint64_t seed)
	{
		for (uint32_t i : touched)
			items[i] = {};
		touched.clear();
		present = 0;
		rng = rng64{seed};
		base = 1 + (rng() & 0x7ffffffe);
	}
	uint64_t draw31() { return rng() & 0x7fffffff; }
};

template <class S>
uint64_t step(S &s, world &w)
{
	uint64_t i = w.draw31() & (kWindow - 1);
	unsigned op = unsigned(w.draw31() & 3);
	uint64_t k = w.base + i;
	item_rec &e = w.items[i];
	switch (op) {
	case 0:
		if (s.del(k)) {
			e.key = 0;
			w.present--;
		}
		return 0;
	case 1:
		if (e.key) {
			uint8_t tag = uint8_t(w.draw31() & 3);
			s.replace_seq(k, &e, &w.probe, tag);
			e.tag = tag;
		}
		return 0;
	case 2:
		return s.lookup_seq(k, kSuccessors);
	default:
		if (!e.key) {
			e.key = k;
			e.tag = w.draw31() & 3;
			w.touched.push_back(uint32_t(i));
			s.add(&e, uint8_t(e.tag));
			w.present++;
		}
		return 0;
	}
}

// A populated structure with its shadow table.
template <class S>
struct populated {
	world w{1};
	S s;
	double bytes_per_item = 0;
};

template <class S>
void build_sparse(populated<S> &p)
{
	uint64_t before = heap_in_use();
	for (uint64_t n = 0; n < kSparseSteps; n++)
		step(p.s, p.w);
	p.bytes_per_item = double(heap_in_use() - before) / double(p.w.present);
}

template <class S>
void build_dense(populated<S> &p)
{
	uint64_t before = heap_in_use();
	while (p.w.present < kWindow / 2) {
		uint64_t i = p.w.draw31() & (kWindow - 1);
		item_rec &e = p.w.items[i];
		if (e.key)
			continue;
		e.key = p.w.base + i;
		e.tag = p.w.draw31() & 3;
		p.w.touched.push_back(uint32_t(i));
		p.s.add(&e, uint8_t(e.tag));
		p.w.present++;
	}
	p.bytes_per_item = double(heap_in_use() - before) / double(p.w.present);
}

// --- results -------------------------------------------------------------

// Other work on the machine still slows some runs down, so each figure is the best
// mean of the repeated runs of its benchmark, and the structures take turns
// op by op rather than one after another.
struct tally {
	double seconds = 0;
	double ops = 0;
};
// regime -> op -> structure -> best ns per op
std::map<std::string, std::map<std::string, std::map<std::string, double>>> g_results;

// The tallies of one run of a benchmark function, kept when it ends.
class run_scope {
public:
	run_scope(const char *regime, const char *who) : regime_(regime), who_(who) {}
	~run_scope()
	{
		for (auto &[op, t] : tallies_) {
			if (t.ops < 1000)
				continue;  // too short a run to say anything
			double ns = 1e9 * t.seconds / t.ops;
			double &best = g_results[regime_][op][who_];
			if (best == 0 || ns < best)
				best = ns;
		}
	}
	run_scope(const run_scope &) = delete;
	run_scope &operator=(const run_scope &) = delete;

	void add(const char *op, double seconds, double ops)
	{
		tallies_[op].seconds += seconds;
		tallies_[op].ops += ops;
	}

private:
	const char *regime_;
	const char *who_;
	std::map<std::string, tally> tallies_;
};
std::map<std::string, std::map<std::string, double>> g_bytes;  // regime -> structure
std::map<std::string, uint64_t> g_items;                        // regime -> items

void record(benchmark::State &st, run_scope &run, const char *op, double seconds, double ops)
{
	st.SetIterationTime(seconds);
	run.add(op, seconds, ops);
}

template <class S>
populated<S> &state_of(bool dense)
{
	static std::unique_ptr<populated<S>> p[2];
	auto &slot = p[dense];
	if (!slot) {
		slot = std::make_unique<populated<S>>();
		if (dense)
			build_dense(*slot);
		else
			build_sparse(*slot);
		world &w = slot->w;
		for (size_t j = 0; j < w.touched.size(); j += kRareEvery) {
			item_rec *x = &w.items[w.touched[j]];
			if (x->key) {
				x->tag = kRareTag;
				slot->s.retag(x, kRareTag);
			}
		}
		const char *regime = dense ? "dense" : "sparse";
		g_bytes[regime][S::name] = slot->bytes_per_item;
		g_items[regime] = slot->w.present;
	}
	return *slot;
}

// The shadow table of the sparse runs from empty, one per structure.
template <class S>
world &sparse_world()
{
	static world w{7};
	return w;
}

// One sparse run from empty; the first one of a structure pays for faulting
// in its shadow table and growing the heap, so main runs one untimed.
template <class S>
uint64_t sparse_run(uint64_t seed)
{
	world &w = sparse_world<S>();
	w.reset(seed);
	S s;
	uint64_t sum = 0;
	for (uint64_t n = 0; n < kSparseSteps; n++)
		sum += step(s, w);
	return sum;
}

template <class S>
void bench_workload(benchmark::State &st, bool dense)
{
	run_scope run(dense ? "dense" : "sparse", S::name);
	if (dense) {
		populated<S> &p = state_of<S>(true);
		for (auto _ : st) {
			double t0 = now_s();
			uint64_t sum = 0;
			for (unsigned n = 0; n < 4096; n++)
				sum += step(p.s, p.w);
			benchmark::DoNotOptimize(sum);
			record(st, run, "workload step", now_s() - t0, 4096);
		}
		return;
	}
	uint64_t seed = 7;
	for (auto _ : st) {
		double t0 = now_s();
		benchmark::DoNotOptimize(sparse_run<S>(seed++));
		record(st, run, "workload step", now_s() - t0, kSparseSteps);
	}
}

// Deletes a batch of random stored keys, then puts them back: deletes and
// inserts of random keys, as the workload makes them, timed apart.
template <class S>
void bench_churn(benchmark::State &st, bool dense)
{
	populated<S> &p = state_of<S>(dense);
	run_scope run(dense ? "dense" : "sparse", S::name);
	rng64 r{99};
	std::vector<item_rec *> batch;
	for (auto _ : st) {
		batch.clear();
		while (batch.size() < kBatch) {
			item_rec *x = &p.w.items[r() & (kWindow - 1)];
			if (x->key && std::find(batch.begin(), batch.end(), x) == batch.end())
				batch.push_back(x);
		}
		double t0 = now_s();
		for (item_rec *x : batch)
			p.s.del(x->key);
		double t1 = now_s();
		for (item_rec *x : batch)
			p.s.add(x, uint8_t(x->tag));
		double t2 = now_s();
		run.add("delete", t1 - t0, kBatch);
		run.add("insert", t2 - t1, kBatch);
		st.SetIterationTime(t2 - t0);
	}
}

template <class S>
void bench_lookup(benchmark::State &st, bool dense)
{
	populated<S> &p = state_of<S>(dense);
	run_scope run(dense ? "dense" : "sparse", S::name);
	rng64 r{5};
	for (auto _ : st) {
		double t0 = now_s();
		uint64_t hits = 0;
		for (unsigned n = 0; n < 4096; n++)
			hits += p.s.find(p.w.base + (r() & (kWindow - 1)));
		benchmark::DoNotOptimize(hits);
		record(st, run, "lookup", now_s() - t0, 4096);
	}
}

template <class S>
void bench_successor(benchmark::State &st, bool dense)
{
	populated<S> &p = state_of<S>(dense);
	run_scope run(dense ? "dense" : "sparse", S::name);
	rng64 r{6};
	constexpr unsigned kSteps = 64;
	for (auto _ : st) {
		double t0 = now_s();
		uint64_t sum = 0;
		for (unsigned n = 0; n < 64; n++)
			sum += p.s.lookup_seq(p.w.base + (r() & (kWindow - 1)), kSteps);
		benchmark::DoNotOptimize(sum);
		record(st, run, "successor step", now_s() - t0, 64.0 * (kSteps + 1));
	}
}

enum class walk_kind { full, filtered, rare };

template <class S>
void bench_walk(benchmark::State &st, bool dense, walk_kind kind)
{
	populated<S> &p = state_of<S>(dense);
	run_scope run(dense ? "dense" : "sparse", S::name);
	static const char *const labels[] = {"full walk / item", "filtered walk / match", "rare filtered walk / match"};
	int tag = 0;
	for (auto _ : st) {
		double t0 = now_s();
		uint64_t n = p.s.walk(kind == walk_kind::full ? -1 : kind == walk_kind::rare ? kRareTag : tag);
		record(st, run, labels[int(kind)], now_s() - t0, double(n ? n : 1));
		tag = (tag + 1) & 3;
	}
}

// Benchmarks of one op type, for structure S.
template <class S>
void register_op(bool dense, int op)
{
	std::string suffix = std::string("/") + S::name + (dense ? "/dense" : "/sparse");
	benchmark::internal::Benchmark *b = nullptr;
	switch (op) {
	case 0:
		b = benchmark::RegisterBenchmark(("workload" + suffix).c_str(), bench_workload<S>, dense);
		break;
	case 1:
		b = benchmark::RegisterBenchmark(("insert+delete" + suffix).c_str(), bench_churn<S>, dense);
		break;
	case 2:
		b = benchmark::RegisterBenchmark(("lookup" + suffix).c_str(), bench_lookup<S>, dense);
		break;
	case 3:
		b = benchmark::RegisterBenchmark(("successor" + suffix).c_str(), bench_successor<S>, dense);
		break;
	case 4:
		b = benchmark::RegisterBenchmark(("walk" + suffix).c_str(), bench_walk<S>, dense, walk_kind::full);
		break;
	case 5:
		b = benchmark::RegisterBenchmark(("filtered walk" + suffix).c_str(), bench_walk<S>, dense,
						 walk_kind::filtered);
		break;
	default:
		b = benchmark::RegisterBenchmark(("rare filtered walk" + suffix).c_str(), bench_walk<S>, dense,
						 walk_kind::rare);
		break;
	}
	b->UseManualTime()->MinTime(dense ? 0.2 : 0.1)->Repetitions(3)->ReportAggregatesOnly(true);
}

void warm_up()
{
	sparse_run<radix_s>(1);
#ifdef KVO_BENCH_JUDY
	sparse_run<judy_s>(1);
#endif
	sparse_run<stdmap_s>(1);
#ifdef KVO_BENCH_ABSL
	sparse_run<btree_s>(1);
#endif
}

void register_all()
{
	for (bool dense : {false, true}) {
		for (int op = 0; op < 7; op++) {
			register_op<radix_s>(dense, op);
#ifdef KVO_BENCH_JUDY
			register_op<judy_s>(dense, op);
#endif
			register_op<stdmap_s>(dense, op);
#ifdef KVO_BENCH_ABSL
			register_op<btree_s>(dense, op);
#endif
		}
	}
}

void print_table()
{
	static const char *const ops[] = {"workload step", "insert", "delete", "lookup", "successor step",
					  "full walk / item", "filtered walk / match", "rare filtered walk / match"};
	std::vector<std::string> who = {"radix"};
#ifdef KVO_BENCH_JUDY
	who.push_back("JudyL");
#endif
	who.push_back(stdmap_s::name);
#ifdef KVO_BENCH_ABSL
	who.push_back(btree_s::name);
#endif
	bool have_judy = std::find(who.begin(), who.end(), "JudyL") != who.end();
	for (const char *regime : {"sparse", "dense"}) {
		if (!g_results.count(regime))
			continue;
		std::printf("\n%s: %llu items (ns per op; bytes per item from the allocator's in-use delta)\n", regime,
			    static_cast<unsigned long long>(g_items[regime]));
		std::printf("%-28s", "");
		for (auto &w : who)
			std::printf("%13s", w.c_str());
		if (have_judy)
			std::printf("%14s%8s", "radix/JudyL", "goal");
		std::printf("\n");
		auto row = [&](const char *label, const std::function<double(const std::string &)> &get, double goal) {
			std::printf("%-28s", label);
			for (auto &w : who) {
				double v = get(w);
				if (v > 0)
					std::printf("%13.1f", v);
				else
					std::printf("%13s", "-");
			}
			if (have_judy) {
				double a = get("radix"), b = get("JudyL");
				if (a > 0 && b > 0) {
					double ratio = a / b;
					std::printf("%14.2f%8s %s", ratio, ("<=" + std::to_string(goal).substr(0, 4)).c_str(),
						    ratio <= goal ? "met" : "MISSED");
				}
			}
			std::printf("\n");
		};
		for (const char *op : ops) {
			if (!g_results[regime].count(op))
				continue;
			row(
				op,
				[&](const std::string &w) {
					auto &m = g_results[regime][op];
					auto i = m.find(w);
					return i == m.end() ? 0.0 : i->second;
				},
				std::string(op) == "workload step" ? 1.0 : 1.5);
		}
		row(
			"bytes / item",
			[&](const std::string &w) {
				auto i = g_bytes[regime].find(w);
				return i == g_bytes[regime].end() ? 0.0 : i->second;
			},
			2.0);
	}
}

}  // namespace

int main(int argc, char **argv)
{
	register_all();
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	warm_up();
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	print_table();
	return 0;
}

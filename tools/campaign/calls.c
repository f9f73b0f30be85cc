/* Preloaded into the runs of a comparison: records every call the program
 * makes into the radix tree, with what the tree's interface fixes of its
 * answer, so that two builds of the library can be compared call by call.
 *
 * What is recorded never depends on how a build works inside: an item is
 * named by the order in which this run first saw its address and by its key,
 * never by the address; a call's answer is recorded only where the interface
 * determines it (the item a lookup or step hands back, the tag get_tags
 * reads, the result of a lookup, the items a walk hands to its callback), and
 * never the iterator's node and stamp words, dir_nodes, or the results the
 * interface leaves open (rm, replace, set_tags, next_tags). Two correct
 * builds therefore make the same record for the same seed.
 *
 * Calls and walk callbacks are numbered from 0 in the order they happen. A
 * call the library makes into its own exported functions is not recorded:
 * only what the program asked for counts.
 *
 *   KVO_CAMPAIGN_CALLS=FILE          record into FILE, created at the first call
 *                                    (nothing is recorded without it)
 *   KVO_CAMPAIGN_CALLS_FULL=FROM:TO  also write calls FROM to TO-1 in full
 *
 * FILE gets, one a line:
 *   checkpoint N DIGEST              the digest of calls 0 to N-1, every 65536 calls
 *   call N<TAB>FUNCTION<TAB>KEY<TAB>ARGUMENTS<TAB>ANSWER   in the FULL window
 *   end N DIGEST                     when the program exits normally
 * Each line is written with one write(2), so a run that crashes keeps every
 * line before the crash. KEY is 0x-hex or "-"; ANSWER is "-" where none is
 * recorded. The digest is a 64-bit hash of the calls' recorded fields, in
 * hex; equal records give equal digests.
 *
 * The program is taken to call the tree from one thread, as keychurn does.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <radix_tree.h>

#define EXPORT __attribute__((visibility("default")))

enum { kCheckpointEvery = 65536 };

enum fn {
	F_INIT,
	F_FINIT,
	F_LOOKUP,
	F_RM,
	F_REPLACE,
	F_SET_TAGS,
	F_GET_TAGS,
	F_NEXT_TAGS,
	F_ITERATE,
	F_VISIT,
	F_ITERATE_END,
};

static const char *const fn_names[] = {
	"radix_tree_init",     "radix_tree_finit",    "radix_tree_lookup", "radix_tree_rm",
	"radix_tree_replace",  "radix_tree_set_tags", "radix_tree_get_tags", "radix_tree_next_tags",
	"radix_tree_iterate",  "iterate_cb",          "radix_tree_iterate returns",
};

/* An item as the record names it: 0 for null, else its first-seen ordinal
 * (from 1); key is read only from items the program itself passed in. */
struct ref {
	uint64_t ord;
	int known;
	uint64_t key;
};

struct call {
	enum fn fn;
	int has_key;
	uint64_t key;
	struct ref item[2];
	int nr_items;
	int has_int;  /* create, tag or a filter's count, in value */
	int64_t value;
	const radix_tree_tags *filter;
	int has_filter;
	int has_result;
	int64_t result;
	int has_answer_item;
	struct ref answer_item;
	int has_answer_tag;
	unsigned answer_tag;
};

static char *g_path; /* the record's file, opened at the first call recorded */
static int g_armed;   /* recording: cleared for good when the record cannot be written */
static int g_fd = -1;
static uint64_t g_calls;
static uint64_t g_digest = 0x6a09e667f3bcc908ULL;
static uint64_t g_full_from = 1, g_full_to = 0; /* empty window */
static __thread int t_depth;

/* ---- item ordinals ---------------------------------------------------------- */

struct slot {
	uintptr_t ptr;
	uint64_t ord;
	int known;
};

static struct slot *g_slots;
static uint64_t g_nr_slots, g_used;

static uint64_t hash_ptr(uintptr_t p)
{
	uint64_t x = (uint64_t)p;
	x ^= x >> 33;
	x *= 0xff51afd7ed558ccdULL;
	x ^= x >> 33;
	return x;
}

static void die(const char *what)
{
	static const char head[] = "libkvo_campaign_calls: ";
	if (write(2, head, sizeof(head) - 1) < 0 || write(2, what, strlen(what)) < 0 || write(2, "\n", 1) < 0) {
		/* nothing more to tell it with */
	}
	_exit(127);
}

static struct slot *find_slot(struct slot *slots, uint64_t n, uintptr_t p)
{
	uint64_t i = hash_ptr(p) & (n - 1);
	while (slots[i].ptr != 0 && slots[i].ptr != p)
		i = (i + 1) & (n - 1);
	return &slots[i];
}

static void grow(void)
{
	uint64_t n = g_nr_slots ? g_nr_slots * 2 : 1 << 16;
	struct slot *s = calloc(n, sizeof(*s));
	if (s == NULL)
		die("out of memory for the item table");
	for (uint64_t i = 0; i < g_nr_slots; i++)
		if (g_slots[i].ptr != 0)
			*find_slot(s, n, g_slots[i].ptr) = g_slots[i];
	free(g_slots);
	g_slots = s;
	g_nr_slots = n;
}

/* passed_in: the program hands the item to the tree, so its key may be read. */
static struct ref ref_of(const radix_tree_item *item, int passed_in)
{
	struct ref r = {0, 0, 0};
	if (item == NULL)
		return r;
	if (2 * (g_used + 1) > g_nr_slots)
		grow();
	struct slot *s = find_slot(g_slots, g_nr_slots, (uintptr_t)item);
	if (s->ptr == 0) {
		s->ptr = (uintptr_t)item;
		s->ord = ++g_used;
	}
	s->known |= passed_in;
	r.ord = s->ord;
	r.known = s->known;
	r.key = r.known ? item->key : 0;
	return r;
}

/* ---- the record ----------------------------------------------------------------- */

static void mix(uint64_t v)
{
	uint64_t h = (g_digest ^ v) * 0x9e3779b97f4a7c15ULL;
	g_digest = h ^ (h >> 29);
}

static void mix_ref(const struct ref *r)
{
	mix(r->ord);
	mix(r->known ? r->key : ~(uint64_t)0);
}

static void write_line(const char *buf, int n)
{
	if (n <= 0 || g_fd < 0)
		return;
	if (write(g_fd, buf, (size_t)n) != n) {
		/* A short record would pass for a shorter run: stop recording,
		 * so the record has no end line and the run no digest. */
		close(g_fd);
		g_fd = -1;
		g_armed = 0;
	}
}

static int put_ref(char *p, size_t room, const struct ref *r)
{
	if (r->ord == 0)
		return snprintf(p, room, "null");
	if (!r->known)
		return snprintf(p, room, "foreign item #%" PRIu64, r->ord);
	return snprintf(p, room, "item 0x%" PRIx64 " #%" PRIu64, r->key, r->ord);
}

static void write_full(const struct call *c, uint64_t index)
{
	char line[512];
	size_t room = sizeof(line) - 2;
	int n = snprintf(line, room, "call %" PRIu64 "\t%s\t", index, fn_names[c->fn]);
	n += c->has_key ? snprintf(line + n, room - n, "0x%" PRIx64 "\t", c->key) : snprintf(line + n, room - n, "-\t");
	int any = 0;
	for (int i = 0; i < c->nr_items; i++) {
		n += snprintf(line + n, room - n, "%s", any++ ? ", " : "");
		n += put_ref(line + n, room - n, &c->item[i]);
	}
	if (c->has_int)
		n += snprintf(line + n, room - n, "%s%s %" PRId64, any++ ? ", " : "",
			      c->fn == F_LOOKUP ? "create" : "tag", c->value);
	if (c->has_filter) {
		n += snprintf(line + n, room - n, "%s", any++ ? ", " : "");
		if (c->filter == NULL) {
			n += snprintf(line + n, room - n, "any tag");
		} else {
			n += snprintf(line + n, room - n, "tags {");
			uint32_t nr = c->filter->nr < RADIX_TREE_FILTER_MAX ? c->filter->nr : RADIX_TREE_FILTER_MAX;
			for (uint32_t i = 0; i < nr; i++)
				n += snprintf(line + n, room - n, "%s%u", i ? "," : "", c->filter->vals[i]);
			n += snprintf(line + n, room - n, "}");
		}
	}
	n += snprintf(line + n, room - n, "%s\t", any ? "" : "-");
	any = 0;
	if (c->has_result)
		n += snprintf(line + n, room - n, "%" PRId64, c->result), any++;
	if (c->has_answer_item) {
		n += snprintf(line + n, room - n, "%s", any++ ? " " : "");
		n += put_ref(line + n, room - n, &c->answer_item);
	}
	if (c->has_answer_tag)
		n += snprintf(line + n, room - n, "%stag %u", any++ ? " " : "", c->answer_tag);
	if (!any)
		n += snprintf(line + n, room - n, "-");
	if ((size_t)n >= room)
		n = (int)room;
	line[n++] = '\n';
	write_line(line, n);
}

static void record(const struct call *c)
{
	/* Opened here rather than at load time: a process that only passes
	 * through on its way to the program (a launcher, a timer) and never
	 * calls the tree must leave the record alone. */
	if (g_fd < 0) {
		g_fd = open(g_path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
		if (g_fd < 0)
			die("cannot create the record named by KVO_CAMPAIGN_CALLS");
	}
	uint64_t index = g_calls++;
	mix((uint64_t)c->fn);
	if (c->has_key)
		mix(c->key);
	for (int i = 0; i < c->nr_items; i++)
		mix_ref(&c->item[i]);
	if (c->has_int)
		mix((uint64_t)c->value);
	if (c->has_filter) {
		if (c->filter == NULL) {
			mix(~(uint64_t)0);
		} else {
			uint32_t nr = c->filter->nr < RADIX_TREE_FILTER_MAX ? c->filter->nr : RADIX_TREE_FILTER_MAX;
			mix(nr);
			for (uint32_t i = 0; i < nr; i++)
				mix(c->filter->vals[i]);
		}
	}
	if (c->has_result)
		mix((uint64_t)c->result);
	if (c->has_answer_item)
		mix_ref(&c->answer_item);
	if (c->has_answer_tag)
		mix(c->answer_tag);
	if (index >= g_full_from && index < g_full_to)
		write_full(c, index);
	if (g_calls % kCheckpointEvery == 0) {
		char line[96];
		write_line(line, snprintf(line, sizeof(line), "checkpoint %" PRIu64 " %016" PRIx64 "\n", g_calls, g_digest));
	}
}

static int recording(void)
{
	return g_armed && t_depth == 0;
}

__attribute__((constructor)) static void open_record(void)
{
	const char *path = getenv("KVO_CAMPAIGN_CALLS");
	if (path == NULL || path[0] == '\0')
		return;
	g_path = strdup(path);
	if (g_path == NULL)
		die("out of memory");
	g_armed = 1;
	const char *full = getenv("KVO_CAMPAIGN_CALLS_FULL");
	if (full != NULL && full[0] != '\0') {
		char *end;
		g_full_from = strtoull(full, &end, 10);
		if (*end != ':')
			die("KVO_CAMPAIGN_CALLS_FULL is not FROM:TO");
		g_full_to = strtoull(end + 1, &end, 10);
		if (*end != '\0')
			die("KVO_CAMPAIGN_CALLS_FULL is not FROM:TO");
	}
}

__attribute__((destructor)) static void close_record(void)
{
	if (g_fd < 0)
		return;
	char line[96];
	write_line(line, snprintf(line, sizeof(line), "end %" PRIu64 " %016" PRIx64 "\n", g_calls, g_digest));
	if (g_fd >= 0)
		close(g_fd);
	g_fd = -1;
}

/* ---- the tree's functions ------------------------------------------------------ */

static void *next_fn(void **cache, const char *name)
{
	void *f = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
	if (f == NULL) {
		f = dlsym(RTLD_NEXT, name);
		if (f == NULL)
			die("the library under test lacks a radix tree function");
		__atomic_store_n(cache, f, __ATOMIC_RELEASE);
	}
	return f;
}

/* f: the library's own function of this name, the one this one stands in front of. */
#define NEXT(name)                \
	static void *name##_next; \
	__typeof__(&name) f = (__typeof__(&name))next_fn(&name##_next, #name)

/* The library's answer to expr, which the library computes as itself: a call
 * it makes into its own exported functions meanwhile is not the program's. */
#define INNER(expr)                                  \
	({                                           \
		t_depth++;                           \
		__typeof__(expr) inner_ = (expr);    \
		t_depth--;                           \
		inner_;                              \
	})

static struct ref held(const radix_tree_it *it)
{
	return ref_of(it != NULL ? it->item : NULL, 0);
}

static void key_of_held(struct call *c, const struct ref *r)
{
	c->has_key = r->known;
	c->key = r->key;
}

/* Records c, a call whose result the interface leaves open, and hands r on. */
static int recorded(const struct call *c, int r)
{
	record(c);
	return r;
}

/* A call on the item an iterator holds, keyed by that item. */
static struct call held_call(enum fn fn, const radix_tree_it *it)
{
	struct call c = {.fn = fn, .nr_items = 1};
	c.item[0] = held(it);
	key_of_held(&c, &c.item[0]);
	return c;
}

EXPORT int radix_tree_init(radix_tree *tree)
{
	NEXT(radix_tree_init);
	if (!recording())
		return f(tree);
	int r = INNER(f(tree));
	struct call c = {.fn = F_INIT};
	record(&c);
	return r;
}

EXPORT void radix_tree_finit(radix_tree *tree)
{
	NEXT(radix_tree_finit);
	if (!recording()) {
		f(tree);
		return;
	}
	t_depth++;
	f(tree);
	t_depth--;
	struct call c = {.fn = F_FINIT};
	record(&c);
}

EXPORT int radix_tree_lookup(radix_tree *tree, radix_tree_item *key_item, int create, radix_tree_it *it)
{
	NEXT(radix_tree_lookup);
	if (!recording() || key_item == NULL || it == NULL)
		return f(tree, key_item, create, it);
	struct call c = {.fn = F_LOOKUP, .has_key = 1, .key = key_item->key, .nr_items = 1};
	c.item[0] = ref_of(key_item, 1);
	c.has_int = 1;
	c.value = create;
	int r = INNER(f(tree, key_item, create, it));
	c.has_result = 1;
	c.result = r;
	c.has_answer_item = 1;
	c.answer_item = held(it);
	record(&c);
	return r;
}

EXPORT int radix_tree_rm(radix_tree_it *it)
{
	NEXT(radix_tree_rm);
	if (!recording())
		return f(it);
	struct call c = held_call(F_RM, it);
	return recorded(&c, INNER(f(it)));
}

EXPORT int radix_tree_replace(radix_tree_it *it, radix_tree_item *new_item)
{
	NEXT(radix_tree_replace);
	if (!recording())
		return f(it, new_item);
	struct call c = {.fn = F_REPLACE, .nr_items = 2};
	c.item[0] = held(it);
	c.item[1] = ref_of(new_item, 1);
	key_of_held(&c, &c.item[1]);
	return recorded(&c, INNER(f(it, new_item)));
}

EXPORT int radix_tree_set_tags(radix_tree_it *it, uint8_t tag)
{
	NEXT(radix_tree_set_tags);
	if (!recording())
		return f(it, tag);
	struct call c = held_call(F_SET_TAGS, it);
	c.has_int = 1;
	c.value = tag;
	return recorded(&c, INNER(f(it, tag)));
}

EXPORT uint8_t radix_tree_get_tags(radix_tree_it *it)
{
	NEXT(radix_tree_get_tags);
	if (!recording())
		return f(it);
	struct call c = held_call(F_GET_TAGS, it);
	c.has_answer_tag = 1;
	c.answer_tag = INNER(f(it));
	record(&c);
	return (uint8_t)c.answer_tag;
}

EXPORT int radix_tree_next_tags(uint64_t key, radix_tree_it *it, const radix_tree_tags *filter)
{
	NEXT(radix_tree_next_tags);
	if (!recording() || it == NULL)
		return f(key, it, filter);
	struct call c = {.fn = F_NEXT_TAGS, .has_key = 1, .key = key, .nr_items = 1, .has_filter = 1};
	c.item[0] = held(it);
	c.filter = filter;
	int r = INNER(f(key, it, filter));
	c.has_answer_item = 1;
	c.answer_item = held(it);
	record(&c);
	return r;
}

struct walk {
	radix_tree_iterate_cb cb;
	void *arg;
};

static void visit(radix_tree *x, radix_tree_item *item, void *arg)
{
	struct walk *w = arg;
	struct call c = {.fn = F_VISIT, .has_answer_item = 1};
	c.answer_item = ref_of(item, 0);
	key_of_held(&c, &c.answer_item);
	record(&c);
	/* The program's callback runs as the program: what it calls is its own doing. */
	int depth = t_depth;
	t_depth = 0;
	w->cb(x, item, w->arg);
	t_depth = depth;
}

EXPORT void radix_tree_iterate(radix_tree *tree, radix_tree_iterate_cb cb, void *arg)
{
	NEXT(radix_tree_iterate);
	if (!recording() || cb == NULL) {
		f(tree, cb, arg);
		return;
	}
	struct call c = {.fn = F_ITERATE};
	record(&c);
	struct walk w = {cb, arg};
	t_depth++;
	f(tree, visit, &w);
	t_depth--;
	struct call e = {.fn = F_ITERATE_END};
	record(&e);
}

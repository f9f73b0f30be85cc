/* The public headers are C: a C translation unit fills every function table
 * and defines the objects programs define, with the types the headers give. */
#include <kvo_diag.h>
#include <kvo_file.h>
#include <kvo_process.h>
#include <radix_tree.h>

static kvo_file *c_new_file(kvo_file_mgr *mgr, const char *name) { (void)mgr; (void)name; return 0; }
static int c_file_op(kvo_file *file) { (void)file; return 0; }
static void c_free_file(kvo_file *file) { (void)file; }
static kvo_file_req *c_new_req(kvo_file_io *io) { (void)io; return 0; }
static int c_read(kvo_file_req *r, void *b, size_t n, uint64_t o) { (void)r; (void)b; (void)n; (void)o; return 0; }
static int c_write(kvo_file_req *r, const void *b, size_t n, uint64_t o) { (void)r; (void)b; (void)n; (void)o; return 0; }
static void c_free_req(kvo_file_req *r) { (void)r; }
static void c_visit(radix_tree *x, radix_tree_item *item, void *arg) { (void)x; (void)item; (void)arg; }

kvo_process g_c_proc;
kvo_file_mgr g_c_mgr = { c_new_file, c_file_op, c_file_op, 0, c_file_op, c_free_file, {0} };
kvo_file_io g_c_io = { c_new_req, c_read, c_write, 0, 0, 0, c_free_req, {0} };
radix_tree_iterate_cb g_c_visit = c_visit;
radix_tree_tags g_c_filter = { 2, { 0, 1 } };

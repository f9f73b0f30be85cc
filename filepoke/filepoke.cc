// filepoke: smoke test of the local file I/O of libkvo_io.
//
// Writes "test" with its zero byte at offset 0 of "yyy" through the
// synchronous manager, then writes it to "xxx" through an asynchronous
// manager on a process named "test", closing the file from the write's
// completion and ending the process from the close's completion.
#include <kvo_diag.h>
#include <kvo_file.h>
#include <kvo_process.h>

extern "C" {

kvo_process g_proc;

void write_complete_cb(kvo_file_req *q);
void close_complete_cb(kvo_file *f);

}  // extern "C"

void close_complete_cb(kvo_file *f)
{
	KVO_CHECK(f->status >= 0);
	f->mgr->free_file(f);
	kvo_process_terminate(&g_proc);
}

void write_complete_cb(kvo_file_req *q)
{
	kvo_file *f = static_cast<kvo_file *>(q->priv);
	KVO_CHECK(q->status >= 0);
	f->done = close_complete_cb;
	f->mgr->close(f);
	q->io->free_req(q);
}

int main()
{
	__kvo_profiler_enabled = 0;

	kvo_file_mgr *s = g_local_file_mgr_sync;
	kvo_file *f = s->new_file(s, "yyy");
	f->mgr->open(f);
	KVO_CHECK(f->status >= 0);
	kvo_file_req *q = f->io->new_req(f->io);
	f->io->write(q, "test", 5, 0);
	KVO_CHECK(q->status >= 0);
	q->io->free_req(q);
	f->mgr->close(f);
	KVO_CHECK(f->status >= 0);
	f->mgr->free_file(f);

	KVO_CHECK(kvo_process_init(&g_proc) == 0);
	kvo_file_mgr m;
	KVO_CHECK(kvo_local_file_mgr_init(&m, &g_proc, 2) == 0);
	KVO_CHECK(kvo_process_start(&g_proc, "test") == 0);

	f = m.new_file(&m, "xxx");
	m.open(f);
	KVO_CHECK(f->status >= 0);
	q = f->io->new_req(f->io);
	q->priv = f;
	q->done = write_complete_cb;
	f->io->write(q, "test", 5, 0);

	kvo_process_wait(&g_proc);
	return 0;
}

/* Local file managers of libkvo_io.
 *
 * A manager creates file objects; a file's request interface creates I/O
 * requests. Operations are called through the tables of function pointers at
 * the head of each object. Every operation returns 0 when it was carried out
 * (synchronous manager) or accepted (asynchronous manager) and a negative
 * errno value otherwise; its outcome is the object's status, a negated errno
 * for failure.
 *
 * Synchronous manager: every operation has finished, status set, when it
 * returns; done is never called.
 * Asynchronous manager: new_file, open, new_req, free_req and free_file finish
 * before they return; write, read, sync and close complete later through the
 * object's done, called exactly once on the owning process's thread, also on
 * failure, after status is final. The library never touches the object after
 * calling done, so done may free it, start the next operation or terminate
 * the process. A call the asynchronous manager cannot accept returns its
 * error and calls no done: -EBUSY while the same object has an operation in
 * flight, -ESHUTDOWN (also set in status) once the process has been told to
 * terminate.
 *
 * Both managers refuse, with -EINVAL and without touching the file: a null
 * file or request; a null buf with a non-zero size; a size above INT_MAX
 * (status could not carry it); a transfer that would reach past the largest
 * file offset, INT64_MAX, even of zero bytes. new_file and new_req return
 * null for a null argument. open on a file that is already open, or while the
 * file's own sync or close is in flight, is -EBUSY.
 *
 * open creates a missing file (mode 0666 before the umask) and never truncates
 * an existing one; a table slot that is null is an operation the manager does
 * not offer.
 */
#ifndef KVO_FILE_H
#define KVO_FILE_H

#include <stddef.h>
#include <stdint.h>

#include "kvo_abi.h"
#include "kvo_process.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvo_file_mgr kvo_file_mgr;
typedef struct kvo_file kvo_file;
typedef struct kvo_file_io kvo_file_io;
typedef struct kvo_file_req kvo_file_req;

/* A file manager: operation slots 0 to 5, then the library's room. */
struct kvo_file_mgr {
	/* 0: new file object for name (copied); null only when memory runs out. */
	kvo_file *(*new_file)(kvo_file_mgr *mgr, const char *name);
	/* 1: opens (creating when absent) for the manager's access mode; sets status. */
	int (*open)(kvo_file *file);
	/* 2: flushes the file's data to storage; sets status. */
	int (*sync)(kvo_file *file);
	/* 3: always null. */
	void (*reserved3)(void);
	/* 4: closes the file; sets status. The file object stays until free_file. */
	int (*close)(kvo_file *file);
	/* 5: ends the file object's life; a file still open is closed first. */
	void (*free_file)(kvo_file *file);
	void *lib[10];
};

/* A file object, created by new_file and owned by the caller until free_file. */
struct kvo_file {
	kvo_file_mgr *mgr;                /* manager that created it */
	kvo_file_io *io;                  /* its request interface */
	int status;                       /* result of the last open, sync or close */
	void (*done)(kvo_file *file);     /* asynchronous completion of sync or close */
	void *lib[4];
};

/* A file's request interface: operation slots 0 to 6. */
struct kvo_file_io {
	/* 0: new request for this file; null only when memory runs out. */
	kvo_file_req *(*new_req)(kvo_file_io *io);
	/* 1: reads up to size bytes at offset into buf; status: bytes read. */
	int (*read)(kvo_file_req *req, void *buf, size_t size, uint64_t offset);
	/* 2: writes size bytes of buf at offset, all of them; status: bytes written. */
	int (*write)(kvo_file_req *req, const void *buf, size_t size, uint64_t offset);
	/* 3 to 5: always null. */
	void (*reserved3)(void);
	void (*reserved4)(void);
	void (*reserved5)(void);
	/* 6: ends the request's life; never while it is in flight. */
	void (*free_req)(kvo_file_req *req);
	void *lib[1];
};

/* An I/O request, created by new_req and owned by the caller until free_req.
 * buf must stay valid until the request has completed. */
struct kvo_file_req {
	kvo_file_io *io;                  /* interface it belongs to */
	int status;                       /* bytes transferred, or a negated errno */
	void (*done)(kvo_file_req *req);  /* asynchronous completion */
	void *lib[6];
	void *priv;                       /* the caller's */
};

/* Access modes of kvo_local_file_mgr_init, the values of O_RDONLY, O_WRONLY
 * and O_RDWR. */
#define KVO_FILE_READ 0
#define KVO_FILE_WRITE 1
#define KVO_FILE_READ_WRITE 2

/* The synchronous local manager; opens files for reading and writing. */
extern kvo_file_mgr *g_local_file_mgr_sync;

/* Prepares an asynchronous local manager in the caller's storage mgr, bound
 * to proc (initialised, started now or later), opening files with access
 * (KVO_FILE_READ, KVO_FILE_WRITE or KVO_FILE_READ_WRITE). -EINVAL for another
 * access value or a null argument. The manager needs no clean-up; proc owns
 * the operations in flight. */
int kvo_local_file_mgr_init(kvo_file_mgr *mgr, kvo_process *proc, int access);

KVO_STATIC_ASSERT(offsetof(kvo_file_mgr, new_file) == 0, "mgr slot 0");
KVO_STATIC_ASSERT(offsetof(kvo_file_mgr, open) == 8, "mgr slot 1");
KVO_STATIC_ASSERT(offsetof(kvo_file_mgr, close) == 32, "mgr slot 4");
KVO_STATIC_ASSERT(offsetof(kvo_file_mgr, free_file) == 40, "mgr slot 5");
KVO_STATIC_ASSERT(offsetof(kvo_file, mgr) == 0 && offsetof(kvo_file, io) == 8, "file head");
KVO_STATIC_ASSERT(offsetof(kvo_file, status) == 16 && offsetof(kvo_file, done) == 24, "file status, done");
KVO_STATIC_ASSERT(offsetof(kvo_file_io, new_req) == 0, "io slot 0");
KVO_STATIC_ASSERT(offsetof(kvo_file_io, write) == 16, "io slot 2");
KVO_STATIC_ASSERT(offsetof(kvo_file_io, free_req) == 48, "io slot 6");
KVO_STATIC_ASSERT(offsetof(kvo_file_req, io) == 0 && offsetof(kvo_file_req, status) == 8, "req head");
KVO_STATIC_ASSERT(offsetof(kvo_file_req, done) == 16, "req done");
KVO_STATIC_ASSERT(offsetof(kvo_file_req, priv) == 72 && sizeof(kvo_file_req) == 80, "req priv last");

#ifdef __cplusplus
}
#endif

#endif /* KVO_FILE_H */

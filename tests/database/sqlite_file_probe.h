/*
 * Each call SQLite makes reaches a forwarding function, which finds the real layer or the real
 * file through pointers kept in Layer and File and passes the call on. The write, sync and close
 * functions also append an Event to the Sink, the one piece of state shared by the probe, the
 * layer and the open files, guarded by its mutex. A test reads the list with events and count, or
 * blocks in waitFor until another thread's work shows up in it. SQLite picks the layer when a
 * connection opens, so the probe has to be made first; connections already open go unrecorded.
 */
#pragma once
// Records which thread wrote, synced or closed which of SQLite's files: a file system layer (VFS) put in
// front of the default one for the probe's life, which the connections opened meanwhile use. It
// forwards every call unchanged. The layer itself stays allocated: a connection opened through the
// probe may outlive it, and then records into a list nobody reads any more.

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::test {

class SqliteFileProbe {
public:
    enum class Op { WRITE, SYNC, CLOSE };
    // Holds its own copy of the name, so an event stays readable after its file is closed. A file
    // that SQLite opens without a name has an empty string here.
    struct Event {
        Op op;
        std::string file;
        std::thread::id thread;
    };

    SqliteFileProbe() : mLayer(new Layer) {
        // The default is looked up before the registration below; afterwards the lookup would
        // return this layer, and it would forward to itself.
        mLayer->real = sqlite3_vfs_find(nullptr);
        mLayer->sink = mSink;
        sqlite3_vfs& vfs = mLayer->vfs;
        // Copying the real layer takes over its version and path limit, so SQLite expects no more
        // of this layer than of the real one. The fields set below then replace the link, the
        // name, the data pointer, the handle size and the functions.
        vfs = *mLayer->real;
        vfs.pNext = nullptr;
        vfs.zName = "lumatrine-file-probe";
        vfs.pAppData = mLayer;
        // SQLite allocates this many bytes for each file handle: a File first, then the room the
        // real layer needs for its own handle, which open places right behind it.
        vfs.szOsFile = static_cast<int>(sizeof(File)) + mLayer->real->szOsFile;
        vfs.xOpen = &SqliteFileProbe::open;
        // Here and below the real layer gets its own pointer, not `v`, because its functions may
        // read their own pAppData, and in `v` that field holds the Layer. The lambdas capture
        // nothing, as they must to convert to C function pointers.
        vfs.xDelete = [](sqlite3_vfs* v, const char* name, int syncDir) {
            return real(v)->xDelete(real(v), name, syncDir);
        };
        vfs.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
            return real(v)->xAccess(real(v), name, flags, out);
        };
        vfs.xFullPathname = [](sqlite3_vfs* v, const char* name, int n, char* out) {
            return real(v)->xFullPathname(real(v), name, n, out);
        };
        vfs.xDlOpen = [](sqlite3_vfs* v, const char* name) { return real(v)->xDlOpen(real(v), name); };
        vfs.xDlError = [](sqlite3_vfs* v, int n, char* out) { real(v)->xDlError(real(v), n, out); };
        vfs.xDlSym = [](sqlite3_vfs* v, void* handle, const char* name) {
            return real(v)->xDlSym(real(v), handle, name);
        };
        vfs.xDlClose = [](sqlite3_vfs* v, void* handle) { real(v)->xDlClose(real(v), handle); };
        vfs.xRandomness = [](sqlite3_vfs* v, int n, char* out) { return real(v)->xRandomness(real(v), n, out); };
        vfs.xSleep = [](sqlite3_vfs* v, int us) { return real(v)->xSleep(real(v), us); };
        vfs.xCurrentTime = [](sqlite3_vfs* v, double* out) { return real(v)->xCurrentTime(real(v), out); };
        vfs.xGetLastError = [](sqlite3_vfs* v, int n, char* out) { return real(v)->xGetLastError(real(v), n, out); };
        vfs.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
            return real(v)->xCurrentTimeInt64(real(v), out);
        };
        vfs.xSetSystemCall = [](sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr call) {
            return real(v)->xSetSystemCall(real(v), name, call);
        };
        vfs.xGetSystemCall = [](sqlite3_vfs* v, const char* name) { return real(v)->xGetSystemCall(real(v), name); };
        vfs.xNextSystemCall = [](sqlite3_vfs* v, const char* name) {
            return real(v)->xNextSystemCall(real(v), name);
        };
        // The 1 makes this the default layer, so code that opens a database without naming a layer
        // goes through the probe unchanged.
        sqlite3_vfs_register(&vfs, 1);
    }
    // The default file system layer is the one before the probe again. A connection opened
    // through the layer may outlive the probe: the layer stays, reachable, for the process.
    ~SqliteFileProbe() {
        sqlite3_vfs_unregister(&mLayer->vfs);
        // The vector is itself never destroyed, so the layers are still held while the process
        // exits.
        static auto* kept = new std::vector<Layer*>();
        kept->push_back(mLayer);
    }
    SqliteFileProbe(const SqliteFileProbe&) = delete;
    SqliteFileProbe& operator=(const SqliteFileProbe&) = delete;

    // Every sync made from now on by a thread other than `thread` takes `delay` longer (a slow
    // disk for the other threads' checkpoints).
    void delaySyncsOffThread(std::thread::id thread, std::chrono::milliseconds delay) {
        // The thread and the delay change under one lock, so a sync on another thread sees both
        // old or both new values.
        std::lock_guard<std::mutex> g(mSink->lock);
        mSink->syncDelayExempt = thread;
        mSink->syncDelay = delay;
    }

    std::vector<Event> events() {
        std::lock_guard<std::mutex> g(mSink->lock);
        return mSink->events;
    }
    // The events of `op` on the files whose name ends with `suffix`, made on `thread` (or, with
    // `onThread` false, on any other thread).
    int count(Op op, const std::string& suffix, std::thread::id thread, bool onThread = true) {
        std::lock_guard<std::mutex> g(mSink->lock);
        return countIn(mSink->events, op, suffix, thread, onThread);
    }
    // Waits until count(...) reaches `atLeast`; false when it has not after `seconds` (a generous
    // bound: the events are expected).
    bool waitFor(int atLeast, Op op, const std::string& suffix, std::thread::id thread, bool onThread,
                 int seconds = 30) {
        // The condition calls countIn, not count: the lock is already held here, and count would
        // lock the same mutex again. Events recorded before the call count too, so this returns at
        // once when enough are there.
        std::unique_lock<std::mutex> lock(mSink->lock);
        return mSink->changed.wait_for(lock, std::chrono::seconds(seconds), [&] {
            return countIn(mSink->events, op, suffix, thread, onThread) >= atLeast;
        });
    }

    static bool endsWith(const std::string& text, const std::string& suffix) {
        // The size test comes first because the subtraction is unsigned: for "a.db" and
        // "-journal", 4 - 8 would wrap to a huge position and compare would throw.
        return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

private:
    static int countIn(const std::vector<Event>& events, Op op, const std::string& suffix, std::thread::id thread,
                       bool onThread) {
        int n = 0;
        // The last comparison turns the thread test around when `onThread` is false. With the
        // suffix "-wal", a write to "alice.db-wal" on thread B adds 0 for (A, true) and 1 for (A,
        // false); one to "alice.db" adds 0 to both.
        for (const Event& e : events) n += e.op == op && endsWith(e.file, suffix) && (e.thread == thread) == onThread;
        return n;
    }

    struct Sink {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<Event> events;
        std::thread::id syncDelayExempt;
        std::chrono::milliseconds syncDelay{0};
        void delaySync() {
            std::chrono::milliseconds delay{0};
            {
                std::lock_guard<std::mutex> g(lock);
                if (std::this_thread::get_id() != syncDelayExempt) delay = syncDelay;
            }
            // Sleeps with the lock released, so other threads can go on recording and waiters can
            // look at the list meanwhile.
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
        }
        void record(Op op, const char* name) {
            {
                std::lock_guard<std::mutex> g(lock);
                events.push_back({op, name ? name : "", std::this_thread::get_id()});
            }
            changed.notify_all();
        }
    };
    struct Layer {
        sqlite3_vfs vfs{};
        sqlite3_vfs* real = nullptr;
        std::shared_ptr<Sink> sink;
    };
    // `base` has to stay the first member: SQLite knows the handle only as a sqlite3_file*, and
    // the casts between the two types rely on the same address.
    struct File {
        sqlite3_file base;
        std::shared_ptr<Sink> sink;  // made in open, destroyed in close
        const char* name;            // valid until the file is closed
        sqlite3_file* real;
    };

    static sqlite3_vfs* real(sqlite3_vfs* vfs) { return static_cast<Layer*>(vfs->pAppData)->real; }
    static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

    static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags) {
        auto* layer = static_cast<Layer*>(vfs->pAppData);
        auto* f = reinterpret_cast<File*>(file);
        // SQLite hands over raw memory, so the shared pointer is constructed in place, and its
        // destructor has to be called by hand exactly once.
        new (&f->sink) std::shared_ptr<Sink>(layer->sink);
        f->name = name;
        f->real = reinterpret_cast<sqlite3_file*>(f + 1);
        // Cleared so that the test of pMethods below reads null if the real open fails without
        // setting it.
        std::memset(f->real, 0, static_cast<size_t>(layer->real->szOsFile));
        const int rc = layer->real->xOpen(layer->real, name, f->real, flags, outFlags);
        // SQLite calls xClose whenever pMethods is set, even after a failed open. So the real
        // handle's state decides, not `rc`: with methods, the close function releases the sink;
        // without them no close will come, and it is released here.
        if (f->real->pMethods) {
            f->base.pMethods = &kMethods;
        } else {
            f->base.pMethods = nullptr;
            f->sink.~shared_ptr<Sink>();
        }
        return rc;
    }

    // The entries are matched by position and must keep the order of sqlite3_io_methods. Version 3
    // promises SQLite the shared-memory and page-fetch functions at the end, so the real files
    // must have them too. Truncations, and shared memory mapped through xShmMap, leave no event.
    static inline const sqlite3_io_methods kMethods = {
        3,
        [](sqlite3_file* f) {
            const int rc = real(f)->pMethods->xClose(real(f));
            // Recorded after the real close, so a thread that waited for CLOSE knows the real
            // layer is done with the file. The sink is released last, as it is still needed here.
            reinterpret_cast<File*>(f)->sink->record(Op::CLOSE, reinterpret_cast<File*>(f)->name);
            f->pMethods = nullptr;
            reinterpret_cast<File*>(f)->sink.~shared_ptr<Sink>();
            return rc;
        },
        [](sqlite3_file* f, void* out, int n, sqlite3_int64 at) { return real(f)->pMethods->xRead(real(f), out, n, at); },
        [](sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
            auto* file = reinterpret_cast<File*>(f);
            // Recorded before the real write, so an event means the write was asked for, not that
            // it succeeded.
            file->sink->record(Op::WRITE, file->name);
            return real(f)->pMethods->xWrite(real(f), in, n, at);
        },
        [](sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); },
        [](sqlite3_file* f, int flags) {
            auto* file = reinterpret_cast<File*>(f);
            file->sink->record(Op::SYNC, file->name);
            // The event is already in the list when the delay starts, so a waiter can see a SYNC
            // whose real sync has not begun.
            file->sink->delaySync();
            return real(f)->pMethods->xSync(real(f), flags);
        },
        [](sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); },
        [](sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); },
        [](sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); },
        [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
        [](sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); },
        [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
        [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
        [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
            return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
        },
        [](sqlite3_file* f, int offset, int n, int flags) {
            return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
        },
        [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
        [](sqlite3_file* f, int deleteFlag) { return real(f)->pMethods->xShmUnmap(real(f), deleteFlag); },
        [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
            return real(f)->pMethods->xFetch(real(f), at, n, out);
        },
        [](sqlite3_file* f, sqlite3_int64 at, void* page) { return real(f)->pMethods->xUnfetch(real(f), at, page); },
    };

    // Shared with the layer and each open file, so a connection that outlives the probe still has
    // a list to record into.
    std::shared_ptr<Sink> mSink = std::make_shared<Sink>();
    Layer* const mLayer;  // never freed (see above)
};

}  // namespace quorvel::test

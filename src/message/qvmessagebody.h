#pragma once
// A message's content items. Every body is one of the concrete kinds (text, image, video,
// location, voice, file, command) and owns a codec that writes and reads the body's object in
// the message's JSON document.
//
// Bodies are shared between threads: attachment transfers write paths, secrets, lengths and
// statuses on their workers while encoders and the application read them. Every field is
// therefore read and written under the body's own lock, one access at a time.

#include <memory>
#include <mutex>
#include <string>

#include "src/message/qvjson.h"
#include "src/runtime/qvbaseobject.h"

namespace quorvel {

class QVMessageBody;
class QVMessageEncoder;

// The lock of one field access of a message or a body. A record that only the thread filling it
// can reach (one the decoder has just built and handed to nobody yet) is filled without it.
template <class Mutex>
class QVFieldGuard {
public:
    QVFieldGuard(Mutex& mutex, bool unshared) : mMutex(unshared ? nullptr : &mutex) {
        if (mMutex) mMutex->lock();
    }
    ~QVFieldGuard() {
        if (mMutex) mMutex->unlock();
    }
    QVFieldGuard(const QVFieldGuard&) = delete;
    QVFieldGuard& operator=(const QVFieldGuard&) = delete;

private:
    Mutex* mMutex;
};

// Writes and reads one body's object of the JSON document.
class QVMessageBodyPrivate {
public:
    explicit QVMessageBodyPrivate(QVMessageBody* body) : mBody(body) {}
    virtual ~QVMessageBodyPrivate() = default;
    QVMessageBodyPrivate(const QVMessageBodyPrivate&) = delete;
    QVMessageBodyPrivate& operator=(const QVMessageBodyPrivate&) = delete;

    // Writes the body's members into the object the writer has open; `includeLocal` adds the
    // members that only mean something on this device (local paths, download states).
    virtual void encodeBody(QVJsonWriter& writer, bool includeLocal) = 0;
    // Fills the body from one parsed body object of the document (the decoder calls it on a body
    // it has just built, before anyone else can reach it).
    virtual void decodeValue(const rapidjson::Value& object) = 0;

protected:
    QVMessageBody* mBody;
};

class QVMessageBody : public QVBaseObject {
public:
    enum QVMessageBodyType : int {
        TEXT = 0,
        IMAGE = 1,
        VIDEO = 2,
        LOCATION = 3,
        VOICE = 4,
        FILE = 5,
        COMMAND = 6,
    };

    ~QVMessageBody() override;
    QVMessageBody(const QVMessageBody&) = delete;
    QVMessageBody& operator=(const QVMessageBody&) = delete;

    QVMessageBodyType type() const { return mType; }
    QVMessageBodyPrivate* codec() const { return mCodec.get(); }

    // The document tag of a body type ("txt" for a type outside the seven).
    static const char* typeTag(int type);

protected:
    explicit QVMessageBody(QVMessageBodyType type) : mType(type) {}
    void setCodec(std::unique_ptr<QVMessageBodyPrivate> codec) { mCodec = std::move(codec); }

    // Guards every field of the concrete body, unless `mUnshared` is set.
    mutable std::mutex mLock;
    // Set only by the decoder while it fills a body no other thread can reach yet; cleared before
    // the body is handed out.
    bool mUnshared = false;

private:
    friend class QVMessageEncoder;
    std::unique_ptr<QVMessageBodyPrivate> mCodec;
    const QVMessageBodyType mType;
};

}  // namespace quorvel

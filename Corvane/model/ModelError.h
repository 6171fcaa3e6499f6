#pragma once

#include <QString>

#include <exception>

namespace corvane {

// The model's own failures, shown in `notice`.
enum class SourceRemovalError {
    stillStreaming, // a connection kept streaming from a revoked source past the server's wait
    duplicate,      // a saved source names an item another saved source already shares
};

QString sentence(SourceRemovalError error);

// Why a screen broadcast cannot start, or a send cannot go to the paired TV.
enum class MirrorStartError {
    noVideo,           // the source produced no usable video in time
    connectionChanged, // the network or the pairing changed while it started
    receiverInUse,     // another TV already receives the library or the broadcast
};

QString sentence(MirrorStartError error);

// Why a file chosen for a missing queue entry cannot take its place.
enum class QueueLocateError {
    alreadyQueued,   // the file plays at another position of the queue
    positionChanged, // the entry moved or left the queue while the file was being located
};

QString sentence(QueueLocateError error);

// Why a companion folder could not be saved or installed.
enum class CompanionFolderError {
    notSaved,       // the property list could not be written
    notLoaded,      // the saved map could not be read at start-up, so nothing is written over it
    stillStreaming, // a TV still read the movie past the server's wait
};

QString sentence(CompanionFolderError error);

// The user sentence of any failure the model's operations meet (the error's own sentence).
QString userSentence(const std::exception_ptr& error);

} // namespace corvane

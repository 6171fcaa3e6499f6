#pragma once

#include "Corvane/mirroring/MirrorSampleWriter.h"

#include <memory>

namespace corvane::bench {

// A sample writer that hands every call to the one it wraps: the benches derive from it and
// override the calls they time.
class ForwardingWriter : public MirrorSampleWriter {
public:
    explicit ForwardingWriter(std::unique_ptr<MirrorSampleWriter> inner) : m_inner(std::move(inner)) {}
    void setSegmentHandler(SegmentHandler handler) override { m_inner->setSegmentHandler(std::move(handler)); }
    bool hasAudio() const override { return m_inner->hasAudio(); }
    void warmUp() override { m_inner->warmUp(); }
    bool start() override { return m_inner->start(); }
    Status status() const override { return m_inner->status(); }
    bool videoReady() const override { return m_inner->videoReady(); }
    bool audioReady() const override { return m_inner->audioReady(); }
    bool appendVideo(const MirrorVideoFrame& frame, qint64 time) override { return m_inner->appendVideo(frame, time); }
    bool appendAudio(qint64 outputFrame, const float* samples, qint64 frames) override
    {
        return m_inner->appendAudio(outputFrame, samples, frames);
    }
    void cancel() override { m_inner->cancel(); }

protected:
    MirrorSampleWriter& inner() { return *m_inner; }

private:
    const std::unique_ptr<MirrorSampleWriter> m_inner;
};

} // namespace corvane::bench

/*
 * Implements the scripted TCP and UDP flows that let a test stand in for the application. Every
 * completion the code under test receives is posted on the FakeQueue, so it runs only when the
 * test drives that queue. Each flow holds at most one outstanding read, which the test answers
 * through the app* calls; all of them funnel into completeRead. Writes are recorded in written()
 * and completed through the queue. The shared base logs read and write closes, and once both
 * directions are closed a pending read is failed with a fixed error.
 */
#include "platform/fake/fake_flow.hpp"

#include <stdexcept>

namespace ferrow::platform {

void FakeFlowBase::doOpen(FlowCompletion completion) {
    ++openCalls_;
    // The error is copied into the task now, so changing openError afterwards does not affect an
    // open already issued.
    queue_.async([completion = std::move(completion), error = openError] { completion(error); });
}

void FakeFlowBase::doCloseRead(std::optional<PlatformError> error) {
    // A second close in the same direction overwrites the stored error and appends another entry
    // to closeOrder_.
    readClose_ = {true, std::move(error)};
    closeOrder_.push_back("read");
}

void FakeFlowBase::doCloseWrite(std::optional<PlatformError> error) {
    writeClose_ = {true, std::move(error)};
    closeOrder_.push_back("write");
}

namespace {
// A flow closed both ways fails its outstanding read, as a real one does; this also releases
// whatever the read's completion holds.
const PlatformError closedError{"The flow is closed."};
}  // namespace

void FakeTcpFlow::closeReadWithError(std::optional<PlatformError> error) {
    doCloseRead(std::move(error));
    // Only the second close, whichever direction it is, fails the read: closeWrite then closeRead
    // with a read pending fails it here, not in closeWriteWithError.
    if (fullyClosed() && pendingRead_) {
        appReadFails(closedError);
    }
}

void FakeTcpFlow::closeWriteWithError(std::optional<PlatformError> error) {
    doCloseWrite(std::move(error));
    if (fullyClosed() && pendingRead_) {
        appReadFails(closedError);
    }
}

void FakeUdpFlow::closeReadWithError(std::optional<PlatformError> error) {
    doCloseRead(std::move(error));
    if (fullyClosed() && pendingRead_) {
        appReadFails(closedError);
    }
}

void FakeUdpFlow::closeWriteWithError(std::optional<PlatformError> error) {
    doCloseWrite(std::move(error));
    if (fullyClosed() && pendingRead_) {
        appReadFails(closedError);
    }
}

void FakeTcpFlow::readData(ReadCompletion completion) {
    if (pendingRead_) {
        // Throws rather than queueing, since pendingRead_ holds a single completion.
        throw std::logic_error("FakeTcpFlow: two reads outstanding");
    }
    // Only accepted reads are counted.
    ++readCalls_;
    pendingRead_ = std::move(completion);
}

void FakeTcpFlow::completeRead(std::optional<Bytes> data, std::optional<PlatformError> error) {
    if (!pendingRead_) {
        throw std::logic_error("FakeTcpFlow: no read outstanding");
    }
    // Moved out and cleared before posting, so the completion may issue a new readData without
    // tripping the two-reads check; the reset is explicit because a moved-from std::function is
    // left in an unspecified state.
    auto completion = std::move(pendingRead_);
    pendingRead_ = nullptr;
    // Delivered through the queue, never inline, so the caller sees the result only after the test
    // runs the queue.
    queue_.async([completion, data = std::move(data), error = std::move(error)] { completion(data, error); });
}

void FakeTcpFlow::appSends(Bytes data) { completeRead(std::move(data), std::nullopt); }
void FakeTcpFlow::appClosesWrite() { completeRead(std::nullopt, std::nullopt); }
// Differs from appClosesWrite: an empty buffer rather than no buffer.
void FakeTcpFlow::appSendsEmpty() { completeRead(Bytes{}, std::nullopt); }
void FakeTcpFlow::appReadFails(PlatformError error) { completeRead(std::nullopt, std::move(error)); }

void FakeTcpFlow::write(Bytes data, FlowCompletion completion) {
    ++writeCalls_;
    // Once failWrites has been called the data is dropped, and the stored error is copied into the
    // completion.
    if (!writeError_) {
        written_.insert(written_.end(), data.begin(), data.end());
    }
    queue_.async([completion = std::move(completion), error = writeError_] { completion(error); });
}

void FakeUdpFlow::readDatagrams(ReadCompletion completion) {
    if (pendingRead_) {
        throw std::logic_error("FakeUdpFlow: two reads outstanding");
    }
    // Unlike the TCP flow, reads are not counted.
    pendingRead_ = std::move(completion);
}

void FakeUdpFlow::completeRead(std::optional<std::vector<FlowDatagram>> list,
                               std::optional<PlatformError> error) {
    if (!pendingRead_) {
        throw std::logic_error("FakeUdpFlow: no read outstanding");
    }
    auto completion = std::move(pendingRead_);
    pendingRead_ = nullptr;
    queue_.async([completion, list = std::move(list), error = std::move(error)] { completion(list, error); });
}

void FakeUdpFlow::appSends(std::vector<FlowDatagram> datagrams) {
    completeRead(std::move(datagrams), std::nullopt);
}
// No list and no error, which UdpFlow documents as a closed flow.
void FakeUdpFlow::appSendsNoList() { completeRead(std::nullopt, std::nullopt); }
void FakeUdpFlow::appReadFails(PlatformError error) { completeRead(std::nullopt, std::move(error)); }

void FakeUdpFlow::writeDatagrams(std::vector<FlowDatagram> datagrams, FlowCompletion completion) {
    // Datagrams are always recorded, and a non-empty completion always gets no error; UDP writes
    // cannot be made to fail.
    written_.insert(written_.end(), datagrams.begin(), datagrams.end());
    if (completion) {
        queue_.async([completion = std::move(completion)] { completion(std::nullopt); });
    }
}

}  // namespace ferrow::platform

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/fake_queue.hpp"
#include "platform/flow.hpp"

namespace ferrow::platform {

// How a fake flow was closed in one direction: not at all, without an error, or with one.
struct FlowClose {
    bool closed = false;
    std::optional<PlatformError> error;
};

// Shared part of the scripted flows: metadata, open and the two close operations.
class FakeFlowBase {
public:
    explicit FakeFlowBase(FakeQueue& queue) : queue_(queue) {}

    FlowMetaData meta;
    // The result every open() gets; posted on the queue.
    std::optional<PlatformError> openError;

    int openCalls() const { return openCalls_; }
    const FlowClose& readClose() const { return readClose_; }
    const FlowClose& writeClose() const { return writeClose_; }
    // "read" then "write", as the closes happened.
    const std::vector<std::string>& closeOrder() const { return closeOrder_; }

    bool fullyClosed() const { return readClose_.closed && writeClose_.closed; }

protected:
    void doOpen(FlowCompletion completion);
    void doCloseRead(std::optional<PlatformError> error);
    void doCloseWrite(std::optional<PlatformError> error);

    FakeQueue& queue_;
    int openCalls_ = 0;
    FlowClose readClose_;
    FlowClose writeClose_;
    std::vector<std::string> closeOrder_;
};

// A TCP flow where the test plays the application.
class FakeTcpFlow : public TcpFlow, public FakeFlowBase {
public:
    using ReadCompletion = std::function<void(std::optional<Bytes>, std::optional<PlatformError>)>;

    explicit FakeTcpFlow(FakeQueue& queue) : FakeFlowBase(queue) {}

    Endpoint remote = HostPortEndpoint{IPv4Address({192, 0, 2, 1}), Port{443}};
    std::optional<std::string> hostname;

    // --- TcpFlow
    const FlowMetaData& metaData() const override { return meta; }
    void open(FlowCompletion completion) override { doOpen(std::move(completion)); }
    void closeReadWithError(std::optional<PlatformError> error) override;
    void closeWriteWithError(std::optional<PlatformError> error) override;
    Endpoint remoteEndpoint() const override { return remote; }
    std::optional<std::string> remoteHostname() const override { return hostname; }
    void readData(ReadCompletion completion) override;
    void write(Bytes data, FlowCompletion completion) override;

    // --- playing the application
    bool readPending() const { return static_cast<bool>(pendingRead_); }
    int readCalls() const { return readCalls_; }
    void appSends(Bytes data);  // completes the pending read with the bytes
    void appClosesWrite();      // no data, no error
    void appSendsEmpty();       // zero bytes, no error
    void appReadFails(PlatformError error);
    const Bytes& written() const { return written_; }
    int writeCalls() const { return writeCalls_; }
    // Every later write completes with this error (and is not added to written()).
    void failWrites(PlatformError error) { writeError_ = std::move(error); }

private:
    void completeRead(std::optional<Bytes> data, std::optional<PlatformError> error);

    ReadCompletion pendingRead_;
    int readCalls_ = 0;
    Bytes written_;
    int writeCalls_ = 0;
    std::optional<PlatformError> writeError_;
};

// A UDP flow where the test plays the application.
class FakeUdpFlow : public UdpFlow, public FakeFlowBase {
public:
    using ReadCompletion =
        std::function<void(std::optional<std::vector<FlowDatagram>>, std::optional<PlatformError>)>;

    explicit FakeUdpFlow(FakeQueue& queue) : FakeFlowBase(queue) {}

    // --- UdpFlow
    const FlowMetaData& metaData() const override { return meta; }
    void open(FlowCompletion completion) override { doOpen(std::move(completion)); }
    void closeReadWithError(std::optional<PlatformError> error) override;
    void closeWriteWithError(std::optional<PlatformError> error) override;
    void readDatagrams(ReadCompletion completion) override;
    void writeDatagrams(std::vector<FlowDatagram> datagrams, FlowCompletion completion) override;

    // --- playing the application
    bool readPending() const { return static_cast<bool>(pendingRead_); }
    void appSends(std::vector<FlowDatagram> datagrams);
    void appSendsNoList();
    void appReadFails(PlatformError error);
    const std::vector<FlowDatagram>& written() const { return written_; }

private:
    void completeRead(std::optional<std::vector<FlowDatagram>> list, std::optional<PlatformError> error);

    ReadCompletion pendingRead_;
    std::vector<FlowDatagram> written_;
};

}  // namespace ferrow::platform

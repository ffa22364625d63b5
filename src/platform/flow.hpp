#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.hpp"
#include "platform/endpoint.hpp"
#include "platform/error.hpp"

namespace ferrow::platform {

// What the host knows about the process that opened a flow.
struct FlowMetaData {
    std::string sourceAppSigningIdentifier;
    // 32 bytes: eight native-order 32-bit words; word 5 the pid, word 7 the pid version.
    std::optional<Bytes> sourceAppAuditToken;
};

using FlowCompletion = std::function<void(std::optional<PlatformError>)>;

// An intercepted flow: the application's side of a connection that the host offered us.
// Completions may arrive on any thread; callers hop onto their own queue.
class Flow {
public:
    virtual ~Flow() = default;

    virtual const FlowMetaData& metaData() const = 0;
    // Opens the flow (always with no local endpoint); data moves only after success.
    virtual void open(FlowCompletion completion) = 0;
    // Closing write alone is end of stream for the application; closing both ends the flow.
    // With an error the application sees its connection fail.
    virtual void closeReadWithError(std::optional<PlatformError> error) = 0;
    virtual void closeWriteWithError(std::optional<PlatformError> error) = 0;
};

class TcpFlow : public Flow {
public:
    virtual Endpoint remoteEndpoint() const = 0;
    virtual std::optional<std::string> remoteHostname() const = 0;

    // No data and no error: the application closed its sending side.
    virtual void readData(
        std::function<void(std::optional<Bytes>, std::optional<PlatformError>)> completion) = 0;
    virtual void write(Bytes data, FlowCompletion completion) = 0;
};

// One datagram with its endpoint: the destination when read from the application, the sender
// shown to the application when written back.
struct FlowDatagram {
    Bytes payload;
    Endpoint endpoint;
};

class UdpFlow : public Flow {
public:
    // No list, an empty list or an error: the flow is closed.
    virtual void readDatagrams(
        std::function<void(std::optional<std::vector<FlowDatagram>>, std::optional<PlatformError>)>
            completion) = 0;
    virtual void writeDatagrams(std::vector<FlowDatagram> datagrams, FlowCompletion completion) = 0;
};

}  // namespace ferrow::platform

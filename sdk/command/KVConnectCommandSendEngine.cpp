/*
 * Holds the shared machinery through which device commands reach the adapter. A command checks its
 * arguments with requireArguments(), builds a record with makeRequest() and passes it to one of
 * the run functions, which differ in the thread the adapter runs on and in how the answer returns.
 * Queued and cache work captures a copy of the request and a shared pointer to the adapter, never
 * the engine itself, and posts its answer to the main queue. An empty adapter answer is replaced
 * by a -10001 record, so callbacks can read the response without a null check.
 */
#include "sdk/command/KVConnectCommandSendEngine.h"

#include "platform/core/MainQueue.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/engine/KVConnectImplementation.h"

namespace {

// With five commands running, a sixth waits in the queue until one of them ends.
constexpr int kMaxConcurrentCommands = 5;

// The adapter may answer nothing only through a fault of its own; the caller still gets
// exactly one answer.
KVResponseInfoPtr answerOrFailure(KVResponseInfoPtr response, qint64 command)
{
    if (response)
        return response;
    auto failure = std::make_shared<KVResponseInfo>();
    failure->requestCommand = command;
    failure->responseCode = -10001;
    failure->responseMessage = KVEnumFile::kv_errMsgFromErrCode(-10001);
    return failure;
}

} // namespace

KVConnectCommandSendEngine::KVConnectCommandSendEngine() = default;
KVConnectCommandSendEngine::~KVConnectCommandSendEngine() = default;

std::shared_ptr<KVConnectImplementation> KVConnectCommandSendEngine::implementation()
{
    // Threads racing on the first use wait here until one of them has created the adapter. The
    // pointer is not written again afterwards, so it can be read without a lock.
    std::call_once(m_implementationOnce, [this] { m_implementation = KVConnectImplementation::create(); });
    return m_implementation;
}

kv::OperationQueue &KVConnectCommandSendEngine::queue()
{
    std::call_once(m_queueOnce, [this] {
        m_queue = std::make_unique<kv::OperationQueue>(kMaxConcurrentCommands, QStringLiteral("KVConnectCommandSendEngine"));
    });
    // The reference is valid only as long as the engine, which owns the queue.
    return *m_queue;
}

void KVConnectCommandSendEngine::printParameterErrorWithCommand(qint64 command) const
{
    kv::SystemLog::write(QStringLiteral("KVDeviceCommand___%1__Parameter==nil").arg(command));
}

KVResponseInfoPtr KVConnectCommandSendEngine::unknowErrorWithCommand(qint64 command) const
{
    auto response = std::make_shared<KVResponseInfo>();
    response->requestCommand = command;
    response->responseCode = -10001;
    response->responseMessage = KVEnumFile::kv_errMsgFromErrCode(-10001);
    return response;
}

QString KVConnectCommandSendEngine::nextTaskFlag()
{
    // The atomic increment hands each caller its own value, so commands started on different
    // threads at once cannot share a flag.
    return QString::number(++m_taskFlag);
}

KVRequestInfoPtr KVConnectCommandSendEngine::makeRequest(qint64 command, QVariantMap parameters,
                                                         QString taskFlagString)
{
    auto request = std::make_shared<KVRequestInfo>();
    request->requestCommand = command;
    request->parameterDic = std::move(parameters);
    request->taskFlagString = std::move(taskFlagString);
    return request;
}

bool KVConnectCommandSendEngine::requireArguments(qint64 command, std::initializer_list<bool> present) const
{
    // Stops at the first missing argument, so {true, false, false} writes one log line, not two.
    // An empty list passes.
    for (const bool argument : present) {
        if (!argument) {
            printParameterErrorWithCommand(command);
            return false;
        }
    }
    return true;
}

KVRequestInfoPtr KVConnectCommandSendEngine::runQueued(const KVRequestInfoPtr &request, AdapterOperation operation,
                                                       KVResponseBlock completion)
{
    // The adapter reads its own copy: the returned record belongs to the caller.
    queue().addOperation([adapter = implementation(), snapshot = *request, operation,
                          completion = std::move(completion)]() mutable {
        // The operation blocks this queue thread until it has its answer, holding one of the five
        // places meanwhile. The command code for a failure comes from the copy, as the caller may
        // have changed its own record.
        KVResponseInfoPtr response = answerOrFailure(((*adapter).*operation)(snapshot), snapshot.requestCommand);
        // The completion is moved along to the main queue, so it never runs on a worker thread;
        // the lambda is mutable because a captured constant could only be copied.
        kv::MainQueue::post([completion = std::move(completion), response = std::move(response)] {
            if (completion)
                completion(response);
        });
    });
    return request;
}

KVRequestInfoPtr KVConnectCommandSendEngine::runQueuedWithProgressEnd(const KVRequestInfoPtr &request,
                                                                      AdapterOperation operation,
                                                                      KVProgressHandler progressHandle)
{
    queue().addOperation([adapter = implementation(), snapshot = *request, operation,
                          progressHandle = std::move(progressHandle)]() mutable {
        KVResponseInfoPtr response = answerOrFailure(((*adapter).*operation)(snapshot), snapshot.requestCommand);
        kv::MainQueue::post([progressHandle = std::move(progressHandle), response = std::move(response)] {
            if (!progressHandle)
                return;
            // Set before the handler is called, so the handler already sees the mark. Only this
            // end report is made here; no intermediate progress is.
            response->isResponseFromDelete = true;
            progressHandle(2, response);
        });
    });
    return request;
}

KVResponseInfoPtr KVConnectCommandSendEngine::runSynchronously(const KVRequestInfoPtr &request,
                                                               AdapterOperation operation)
{
    const auto adapter = implementation();
    // The adapter reads the caller's record directly, without a copy, so it must not be changed
    // during the call. The operation bypasses the queue and does not count toward its limit of
    // five.
    return answerOrFailure(((*adapter).*operation)(*request), request->requestCommand);
}

KVRequestInfoPtr KVConnectCommandSendEngine::runOnCacheQueue(const KVRequestInfoPtr &request,
                                                             AdapterOperation operation, KVResponseBlock completion)
{
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    // The failure is still posted, not called directly, so the completion runs on the main queue
    // in both branches and the request is returned as usual.
    if (!manager) {
        // Without a device manager there is no cache queue and no cache to read.
        kv::MainQueue::post([completion = std::move(completion), failure = unknowErrorWithCommand(request->requestCommand)] {
            if (completion)
                completion(failure);
        });
        return request;
    }
    // This work goes to the device manager's queue, so it takes none of the five places of the
    // engine's own queue.
    manager->safeSaveCacheFileQueue().async([adapter = implementation(), snapshot = *request, operation,
                                             completion = std::move(completion)]() mutable {
        KVResponseInfoPtr response = answerOrFailure(((*adapter).*operation)(snapshot), snapshot.requestCommand);
        kv::MainQueue::post([completion = std::move(completion), response = std::move(response)] {
            if (completion)
                completion(response);
        });
    });
    return request;
}

void KVConnectCommandSendEngine::runQueuedWithoutAnswer(std::function<void(KVConnectImplementation &)> operation)
{
    // The operation must not be empty, since it is called unchecked. The captured pointer keeps
    // the adapter alive while it runs, but the reference it receives should not be kept
    // afterwards.
    queue().addOperation([adapter = implementation(), operation = std::move(operation)] { operation(*adapter); });
}

/*
 * Encodes a BoxPacket into one text line with the XML coder and writes it to the box's socket. The
 * notifier uses the encoder alone, and the session thread uses the encode-and-send wrapper.
 */
#include "agent/box/BoxLine.h"

#include <cstring>

#include "agent/net/OneConnection.h"
#include "agent/protocol/XmlMgr.h"
#include "common/log/Log.h"
#include "common/util/LogText.h"

int EncodePacketForBOXD(const BoxPacket& packet, char* buffer, size_t size) {
    static const char* const kName = "SendPacketToBOXD";
    // An empty result also counts as failure, so a returned length is always at least 1 and 0 only
    // ever means the packet was not encoded.
    if (!CXmlMgr().StructureToBuf(&packet, buffer, size) || buffer[0] == '\0') {
        printlog(LOG_ERROR,
                 "[%s] CXmlMgr->StructureToBuf() failed, or pBuf is smaller than 0, now break and "
                 "quit thread.",
                 kName);
        return 0;
    }
    // The LogLine text is built only when INFO is enabled.
    if (LogEnabled(LOG_INFO)) {
        printlog(LOG_INFO, "[%s] buffer send to boxd is '%s'.", kName, LogLine(buffer).c_str());
    }
    return static_cast<int>(strlen(buffer));
}

bool SendPacketToBOXD(platform::SOCKET socket, const BoxPacket& packet, bool& encodeFailed) {
    static const char* const kName = "SendPacketToBOXD";
    char buffer[CXmlMgr::kPacketBufferSize] = {};
    const int length = EncodePacketForBOXD(packet, buffer, sizeof buffer);
    // Nothing was written, so the connection is still usable; the caller learns of the failure
    // through encodeFailed and keeps the session.
    if (length == 0) {
        encodeFailed = true;
        return true;
    }
    // A false return from here is what ends the box session in SubCmdFromBOXDProcessor.
    if (!OneConnection::Instance().Send(socket, buffer, length)) {
        printlog(LOG_ERROR, "[%s] socket = '%d' between boxd and Kiv Agent error.", kName, socket);
        return false;
    }
    return true;
}

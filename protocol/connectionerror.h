#pragma once
// Reason code with which every layer of the chat link reports the end of the link.

namespace quorvel::protocol {

enum ConnectionError : int {
    ConnOk = 0,                         // connect succeeded; a receive slice ended without error
    ConnNetworkIssue = 1,               // a write or read failed; a received frame could not be used
    ConnStreamClosed = 3,               // the server closed the stream
    ConnRefused = 4,                    // no resolved address accepted the connection
    ConnHostNotFound = 5,               // the host did not resolve, or is empty
    ConnTimeout = 6,                    // the connection attempt timed out
    ConnAuthenticationFailed = 11,      // the login answer said UNAUTHORIZED
    ConnUserRemoved = 12,               // the account was removed
    ConnUserLoginAnotherDevice = 13,    // the user logged in on another device
    ConnClosedByClient = 14,            // the client closed the link itself
    ConnNoConnection = 15,              // no open connection, or the receive loop was stopped
    ConnUserBindAnotherDevice = 16,     // the login answer said BIND_ANOTHER_DEVICE
    ConnUserForbidden = 17,             // the login answer said IM_FORBIDDEN
    ConnUserLoginTooManyDevices = 18,   // the login answer said TOO_MANY_DEVICES
    ConnUserPasswordChanged = 19,       // kicked after a password change
    ConnUserKickedByOtherDevice = 20,   // kicked by another device of the user
    ConnTransferEncryptionFailure = 21, // payload encryption could not be agreed or a payload failed to decrypt
};

}  // namespace quorvel::protocol

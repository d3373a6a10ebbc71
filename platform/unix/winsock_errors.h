// The Linux socket layer's map from the system's error numbers to Winsock's, which the operator
// reads in the log; platform/unix/winsock.cpp uses it for every failed call.
#pragma once

namespace win {

// The Winsock error of the same meaning as a system error number (ECONNRESET gives 10054); an
// error with no Winsock counterpart is given as it is.
int ToWinsockError(int error);

}  // namespace win

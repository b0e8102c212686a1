// The receive ring: its headers, the controller's pointers, and the
// indication of one frame to the filter database.
#include "nic/card_memory.h"
#include "nic/registers.h"
#include "receive/receive.h"

namespace {

constexpr UINT RX_HEADER_SIZE = 4;
constexpr UINT MAC_HEADER_SIZE = 14;
constexpr ULONG MIN_FRAME_LENGTH = 60;
constexpr ULONG MAX_FRAME_LENGTH = 1514;
constexpr ULONG PAGE_BYTES = 256;
// Status bits that make a header untrustworthy: CRC, FAE, FO, MPA, DIS.
constexpr UCHAR RSR_BAD_STATUS = RSR_CRC | RSR_FAE | RSR_FO | RSR_MPA | RSR_DIS;
constexpr UCHAR GROUP_ADDRESS_BIT = 0x01;
// Count low bytes whose frame runs one page beyond what its high byte says:
// the 4 header bytes no longer fit in the last page.
constexpr UCHAR COUNT_LOW_NEEDS_EXTRA_PAGE = 0xFD;

enum : UINT { HDR_STATUS = 0, HDR_NEXT = 1, HDR_COUNT_LOW = 2, HDR_COUNT_HIGH = 3 };

ULONG HeaderLength(const UCHAR* h) {
    return static_cast<ULONG>(h[HDR_COUNT_HIGH]) * PAGE_BYTES + h[HDR_COUNT_LOW] - RX_HEADER_SIZE;
}

// Pages from Adapter.NextRxPage forward to `page`, around the ring.
ULONG PagesAhead(const Adapter* adapter, UCHAR page) {
    LONG ringPages = static_cast<LONG>(adapter->RxStopPage) - adapter->RxFirstPage;
    LONG pages = static_cast<LONG>(page) - adapter->NextRxPage;
    if (pages < 0) pages += ringPages;
    return static_cast<ULONG>(pages);
}

BOOLEAN NextPageInRing(const Adapter* adapter, UCHAR next) {
    // PSTOP itself passes here; IndicateFrame turns it away.
    return next >= adapter->RxFirstPage && next <= adapter->RxStopPage;
}

// The byte-count defect leaves the count's high byte equal to its low byte.
// The pages the frame really takes follow from its next page, around the
// ring; the high byte is that less one page (two when the low byte leaves
// no room for the header in the last page).
UCHAR RepairedCountHigh(const Adapter* adapter, const UCHAR* h) {
    LONG ringPages = static_cast<LONG>(adapter->RxStopPage) - adapter->RxFirstPage;
    LONG pages = static_cast<LONG>(h[HDR_NEXT]) - adapter->NextRxPage;
    if (ringPages > 0) {
        pages %= ringPages;
        if (pages < 0) pages += ringPages;
    }
    LONG spare = h[HDR_COUNT_LOW] >= COUNT_LOW_NEEDS_EXTRA_PAGE ? 2 : 1;
    return static_cast<UCHAR>(pages - spare);
}

// The checks of one candidate header h (status, next page, count low, count
// high); repairs the count in place. `frameByte0` is the first destination
// byte behind a header at the first position.
BOOLEAN CheckHeader(const Adapter* adapter, UCHAR* h, BOOLEAN firstPosition, UCHAR frameByte0) {
    if (h[HDR_STATUS] & RSR_BAD_STATUS) return FALSE;
    if (firstPosition && (h[HDR_STATUS] & RSR_PHY) && !(frameByte0 & GROUP_ADDRESS_BIT)) return FALSE;
    UCHAR countHigh = h[HDR_COUNT_HIGH];
    if (h[HDR_COUNT_LOW] == h[HDR_COUNT_HIGH]) h[HDR_COUNT_HIGH] = RepairedCountHigh(adapter, h);
    ULONG length = HeaderLength(h);
    if (length > MAX_FRAME_LENGTH || length < MIN_FRAME_LENGTH) {
        h[HDR_COUNT_HIGH] = countHigh;
        return FALSE;
    }
    return NextPageInRing(adapter, h[HDR_NEXT]);
}

// Page 1 puts MAR7 where IMR is: the ISR, which writes IMR, must not run
// until page 0 is back. The deferred handler usually runs with the card
// masked, but one queued during a reset runs after the restart unmasked it.
NDIS_API BOOLEAN SyncReadCurrentPage(PVOID context) {
    Adapter* adapter = static_cast<Adapter*>(context);
    NicWriteRegister(adapter->IoPort, NIC_CR, CR_PAGE1_START_ABORT);
    adapter->CurrentRxPage = NicReadRegister(adapter->IoPort, NIC_CURR);
    NicWriteRegister(adapter->IoPort, NIC_CR, CR_START_ABORT);
    return TRUE;
}

}  // namespace

VOID ReadCurrentPage(Adapter* adapter) {
    NdisMSynchronizeWithInterrupt(&adapter->Interrupt, SyncReadCurrentPage, adapter);
}

VOID UpdateBoundary(Adapter* adapter) {
    UCHAR boundary = adapter->NextRxPage == adapter->RxFirstPage ? static_cast<UCHAR>(adapter->RxStopPage - 1)
                                                                 : static_cast<UCHAR>(adapter->NextRxPage - 1);
    NicWriteRegister(adapter->IoPort, NIC_BNRY, boundary);
}

// A header that fails its checks where it should be is tried once more one
// 16-bit transfer further on; if that fails too, the first position stands.
BOOLEAN ReadReceiveHeader(Adapter* adapter) {
    UCHAR b[RX_HEADER_SIZE + 2];
    ULONG header = static_cast<UCHAR>(adapter->NextRxPage - adapter->RxFirstPage) * PAGE_BYTES + adapter->RxRingAddress;
    CardReadMemory(adapter, b, header, sizeof b);

    UINT k = 0;
    ULONG data = header + RX_HEADER_SIZE;
    if (!CheckHeader(adapter, b, TRUE, b[RX_HEADER_SIZE])) {
        k = 2;
        data = header + RX_HEADER_SIZE + 2;
        if (!CheckHeader(adapter, b + 2, FALSE, 0)) {
            k = 0;
            data = header + RX_HEADER_SIZE;
        }
    }
    for (UINT i = 0; i < RX_HEADER_SIZE; i++) adapter->RxHeader[i] = b[k + i];
    adapter->RxDataAddress = data;

    ULONG length = HeaderLength(adapter->RxHeader);
    return length >= MIN_FRAME_LENGTH && length <= MAX_FRAME_LENGTH &&
           NextPageInRing(adapter, adapter->RxHeader[HDR_NEXT]);
}

UINT IndicateFrame(Adapter* adapter) {
    UCHAR h = adapter->RxHeader[HDR_COUNT_HIGH];
    UCHAR n = adapter->RxHeader[HDR_NEXT];
    UCHAR e = static_cast<UCHAR>(adapter->NextRxPage + h + 1);
    if (e >= adapter->RxStopPage) e = static_cast<UCHAR>(e - adapter->RxStopPage + adapter->RxFirstPage);
    if (n != e) {
        UCHAR e1 = static_cast<UCHAR>(e + 1);
        if (e1 == adapter->RxStopPage) e1 = adapter->RxFirstPage;
        if (n != e1) return 1;
    }
    if (n < adapter->RxFirstPage || n > adapter->RxStopPage) return 1;
    // The controller stores no frame past its write pointer: a header whose
    // pages run over CURR is not one it wrote, and following it can lead
    // round a ring of stale frames that never comes back to CURR.
    ULONG current = PagesAhead(adapter, adapter->CurrentRxPage);
    if (current != 0 && current < PagesAhead(adapter, n)) return 1;
    ULONG length = HeaderLength(adapter->RxHeader);
    if (length > MAX_FRAME_LENGTH) return 1;
    adapter->RxFrameLength = length;

    ULONG lookahead = adapter->CurrentLookahead + MAC_HEADER_SIZE;
    if (lookahead > length) lookahead = length;
    EthFilterDprIndicateReceive(NdisMiniportEthDB(adapter->MiniportAdapterHandle), adapter,
                                reinterpret_cast<PCHAR>(adapter->Lookahead), adapter->Lookahead, MAC_HEADER_SIZE,
                                adapter->Lookahead + MAC_HEADER_SIZE, lookahead - MAC_HEADER_SIZE,
                                length - MAC_HEADER_SIZE);
    adapter->ReceiveIndicated = TRUE;
    return 0;
}

#include "network/node_assignment.h"

#include <cmath>
#include <cstdio>

#include "network/endpoint_stats.h"
#include "terrain/elevation_grid.h"
#include "terrain/read_ahead.h"
#include "terrain/run_memory.h"

NodeCell** gNodeGrid = nullptr;
NODEntity* gNodes = nullptr;
int32_t gNodeCount = 0;
PLYEntity* gFlatPolylines[kFlatCapacity];
int32_t gFlatPolylineCount = 0;

namespace {

constexpr int32_t kGridSlots = kGridStride * kGridStride;
constexpr int32_t kEndpointCapacity = 2 * kPolylineCapacity;

// Every record of a run comes zero-filled from one block, handed out one at a
// time and never reused within the run. Empty records are handed out when they
// are first filled: a slot's first NodeCell when its cell takes an endpoint (a
// null slot stands for the empty cell), the empty NodeCell that a filled one
// hangs as its next when the cell's next endpoint comes (a null next stands for
// it: nothing else reads it), and a node's two list heads when the node comes
// into use (an entry of gNodes past gNodeCount is never read). So a run touches
// memory for the records it fills, not for all million cells. Records: one
// NodeCell with its entry and one appended link per endpoint, two list heads per node.
//
// A NodeCell comes with room for the CellEntry it will record, in the same cache
// line, and with the node that the recorded endpoint joined: a lookup then reads
// the cell, its entry and its node at once. That node is the one Q's reference
// for the recorded end leads to, since Q's references never change once set.
struct alignas(32) CellRoom {
    NodeCell cell;
    CellEntry entry;
    NODEntity* node;
};

// The two list heads of node i, the last link of each list, and the node's
// position, in one cache line found from the node's index: joining a node reads
// this line alone, and appending needs no walk along the list. Every endpoint
// of a node lies exactly at the position of the one that made it, so comparing
// with the node's position is comparing with the cell's recorded endpoint.
struct alignas(64) NodeRoom {
    PLYLink rootHead;
    PLYLink termHead;
    PLYLink* rootTail;
    PLYLink* termTail;
    double x;
    double y;
};

struct NodeArena {
    void* block;
    size_t bytes;
    CellRoom* rooms;
    int32_t roomsUsed;
    NodeRoom* nodeRooms;  // nodeRooms[i] belongs to gNodes[i]
    PLYLink* links;   // appended links
    int32_t linksUsed;
};

constexpr int32_t kCellRecords = kEndpointCapacity;
constexpr int32_t kLinkRecords = kEndpointCapacity;

NodeArena gArena = {};

NodeCell* newNodeCell() { return &gArena.rooms[gArena.roomsUsed++].cell; }
CellRoom* roomOf(const NodeCell* k) { return reinterpret_cast<CellRoom*>(const_cast<NodeCell*>(k)); }
// The entry recorded in K, in K's own room.
CellEntry* newCellEntry(NodeCell* k) { return &roomOf(k)->entry; }
PLYLink* newPLYLink() { return &gArena.links[gArena.linksUsed++]; }
NodeRoom* nodeRoomOf(const NODEntity* node) { return &gArena.nodeRooms[node - gNodes]; }

// The next node of the table, in table order, with its two empty lists, at v.
NODEntity* newNode(const VTXEntity* v) {
    NODEntity* node = &gNodes[gNodeCount];
    NodeRoom* room = &gArena.nodeRooms[gNodeCount];
    node->id = gNodeCount++;
    node->rootPlys = &room->rootHead;
    node->termPlys = &room->termHead;
    room->rootTail = &room->rootHead;
    room->termTail = &room->termHead;
    room->x = v->x;
    room->y = v->y;
    return node;
}

// Puts P in the list's empty head, or after its last link. Only a head can be empty.
void addToList(PLYLink* head, PLYLink** tail, PLYEntity* p) {
    if (*tail == head && head->ply == nullptr) {
        head->ply = p;
        return;
    }
    PLYLink* added = newPLYLink();
    added->ply = p;
    (*tail)->next = added;
    *tail = added;
}

void joinNode(PLYEntity* p, bool rootEnd, NODEntity* node) {
    NodeRoom* room = nodeRoomOf(node);
    if (rootEnd) {
        p->downNode = node;
        addToList(&room->rootHead, &room->rootTail, p);
    } else {
        p->upNode = node;
        addToList(&room->termHead, &room->termTail, p);
    }
}

// Places endpoint v of P in cell (r, c): the first endpoint of a cell makes
// its node, later ones must lie exactly on an end of the polyline recorded last.
int32_t placeEndpoint(PLYEntity* p, VTXEntity* v, bool rootEnd, int32_t r, int32_t c) {
    NodeCell** slot = &gNodeGrid[r * kGridStride + c];
    if (*slot == nullptr) *slot = newNodeCell();
    NodeCell* k = *slot;
    if (k->entry == nullptr) {
        k->entry = newCellEntry(k);
        k->entry->vertex = v;
        NODEntity* made = newNode(v);
        roomOf(k)->node = made;
        joinNode(p, rootEnd, made);
        return 0;
    }
    // The cell's recorded endpoint w is compared first, through the position of
    // the node it joined: that finds the node that comparing Q's root first
    // finds, since an endpoint at both ends of Q finds the one node they share
    // (Q's root is placed before its terminal, which then joins the root's node).
    NODEntity* node = roomOf(k)->node;
    const NodeRoom* at = nodeRoomOf(node);
    if (v->x != at->x || v->y != at->y) {
        const VTXEntity* w = k->entry->vertex;
        const PLYEntity* q = w->owner;
        bool atRoot = w == q->rootVtx;
        const VTXEntity* other = atRoot ? q->termVtx : q->rootVtx;
        node = nullptr;
        if (v->x == other->x && v->y == other->y) {
            node = atRoot ? q->upNode : q->downNode;  // null only when v is P's own terminal, not yet placed
        }
        if (node == nullptr) {
            printf("\n Something went wrong in NOD assigment at Polyline ID  %d and PLYEntityPtr ID %d.  No match in x and y. \n STOP. \n",
                   p->id, q->id);
            return 1;
        }
    }
    joinNode(p, rootEnd, node);
    k->next = newNodeCell();
    *slot = k->next;
    (*slot)->entry = newCellEntry(*slot);
    (*slot)->entry->vertex = v;
    roomOf(*slot)->node = node;
    return 0;
}

// Exchanges the ends of P; distances then count from the new root.
void reversePolyline(PLYEntity* p) {
    VTXEntity* root = p->termVtx;
    p->termVtx = p->rootVtx;
    p->rootVtx = root;
    for (VTXEntity* v = root; v != nullptr;) {
        VTXEntity* following = v->prev;
        v->prev = v->next;
        v->next = following;
        v->normDist = 1 - v->normDist;
        v = following;
    }
}

// The lookups of the polylines treated next do not wait on this one: their reads
// are started a few polylines ahead, one link of the chain per stage (vertices,
// slot, cell, and the room of the cell's node), so that they overlap
// instead of queueing. Only hints: nothing is written, and a slot whose cell has
// no endpoint yet ends its chain.
inline const NodeCell* slotOf(const VTXEntity* v) {
    int32_t r, c;
    cellOfPoint(v->x, v->y, &r, &c);
    return gNodeGrid[r * kGridStride + c];
}

inline void prefetchSlot(const VTXEntity* v) {
    int32_t r, c;
    cellOfPoint(v->x, v->y, &r, &c);
    readAhead(&gNodeGrid[r * kGridStride + c]);
}

inline void prefetchRecordedCell(const VTXEntity* v) {
    if (const NodeCell* k = slotOf(v)) readAhead(k);
}

inline void prefetchNodeRoom(const VTXEntity* v) {
    const NodeCell* k = slotOf(v);
    if (k != nullptr && roomOf(k)->node != nullptr) readAhead(nodeRoomOf(roomOf(k)->node));
}

template <void (*Stage)(const VTXEntity*)>
inline void warmPolyline(int32_t index) {
    if (index < gPolylineCount) {
        Stage(gPolylines[index].rootVtx);
        Stage(gPolylines[index].termVtx);
    }
}

// A polyline's vertices lie side by side in gVertices, between its two ends:
// a reversal walks all of them.
void prefetchVertices(int32_t index) {
    if (index >= gPolylineCount) return;
    const char* a = reinterpret_cast<const char*>(gPolylines[index].rootVtx);
    const char* b = reinterpret_cast<const char*>(gPolylines[index].termVtx);
    const char* first = a < b ? a : b;
    const char* last = (a < b ? b : a) + sizeof(VTXEntity) - 1;
    for (int lines = 0; first <= last && lines < 16; first += 64, ++lines) readAhead(first);
}

// Stages three polylines apart: on this kind of machine one polyline takes about
// a third of a memory round trip.
void warmAhead(int32_t index) {
    prefetchVertices(index + 12);
    warmPolyline<prefetchSlot>(index + 9);
    warmPolyline<prefetchRecordedCell>(index + 6);
    warmPolyline<prefetchNodeRoom>(index + 3);
}

// The stores of the block in order, each starting on a cache line.
constexpr size_t lineRounded(size_t bytes) { return (bytes + 63) / 64 * 64; }
constexpr size_t kRoomBytes = lineRounded(sizeof(CellRoom) * kCellRecords);
constexpr size_t kGridBytes = lineRounded(sizeof(NodeCell*) * kGridSlots);
constexpr size_t kNodeBytes = lineRounded(sizeof(NODEntity) * kNodeCapacity);
constexpr size_t kListBytes = lineRounded(sizeof(NodeRoom) * kNodeCapacity);
constexpr size_t kLinkBytes = lineRounded(sizeof(PLYLink) * kLinkRecords);

}  // namespace

bool prepareNodeStores() {
    releaseNodeStores();
    size_t bytes = kRoomBytes + kGridBytes + kNodeBytes + kListBytes + kLinkBytes;
    char* block = static_cast<char*>(obtainRunMemory(bytes));  // page-aligned
    if (block == nullptr) return false;
    gArena.block = block;
    gArena.bytes = bytes;
    gArena.rooms = reinterpret_cast<CellRoom*>(block);
    gNodeGrid = reinterpret_cast<NodeCell**>(block + kRoomBytes);
    gNodes = reinterpret_cast<NODEntity*>(block + kRoomBytes + kGridBytes);
    gArena.nodeRooms = reinterpret_cast<NodeRoom*>(block + kRoomBytes + kGridBytes + kNodeBytes);
    gArena.links = reinterpret_cast<PLYLink*>(block + kRoomBytes + kGridBytes + kNodeBytes + kListBytes);
    // Pages supplied at once for what every endpoint takes: one NodeCell each,
    // and a slot anywhere in the grid. Nodes and appended links come into use
    // front to back, for only some of the endpoints (shared ones make no node
    // and the first of a list takes no link): their pages come as first written.
    size_t endpoints = 2 * static_cast<size_t>(gPolylineCount);
    fillRunMemory(gArena.rooms, sizeof(CellRoom) * endpoints);
    fillRunMemory(gNodeGrid, kGridBytes);

    gNodeCount = 0;
    gFlatPolylineCount = 0;
    return true;
}

int32_t assignPolylineNodes(int32_t index) {
    warmAhead(index);
    PLYEntity* p = &gPolylines[index];
    int32_t rootRow, rootColumn, termRow, termColumn;
    cellOfPoint(p->rootVtx->x, p->rootVtx->y, &rootRow, &rootColumn);
    cellOfPoint(p->termVtx->x, p->termVtx->y, &termRow, &termColumn);
    double d = gEndpointDifferences[index];
    double e = 0.05 * gThresholdDiff;
    if (d < 0 && std::fabs(d) > e) {
        reversePolyline(p);
        int32_t row = rootRow, column = rootColumn;
        rootRow = termRow;
        rootColumn = termColumn;
        termRow = row;
        termColumn = column;
    } else if (std::fabs(d) <= e) {
        if (gFlatPolylineCount == kFlatCapacity) {
            printf("Limit of 20000 Polylines below Threshold reached. \n STOP \n");
            return 1;
        }
        gFlatPolylines[gFlatPolylineCount++] = p;
    }
    if (placeEndpoint(p, p->rootVtx, true, rootRow, rootColumn) != 0) return 1;
    return placeEndpoint(p, p->termVtx, false, termRow, termColumn);
}

void releaseNodeStores() {
    releaseRunMemory(gArena.block, gArena.bytes);
    gArena = NodeArena{};
    gNodeGrid = nullptr;
    gNodes = nullptr;
}

#include "network/node_assignment.h"

#include <cmath>
#include <cstdio>

#include "network/endpoint_stats.h"
#include "terrain/elevation_grid.h"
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
// time and never reused within the run. A slot's first NodeCell and a node's two
// list heads are handed out when the cell or node first comes into use: until
// then a null slot stands for its empty cell, and an entry of gNodes past
// gNodeCount is never read. So a run touches memory for the cells and nodes it
// uses, not for all million cells. Records: at most two NodeCells, one entry and
// one appended link per endpoint, two list heads per node.
//
// A NodeCell comes with room for the CellEntry it will record, in the same cache
// line: a lookup then reads the cell and its entry at once.
struct alignas(32) CellRoom {
    NodeCell cell;
    CellEntry entry;
};

struct NodeArena {
    void* block;
    size_t bytes;
    CellRoom* rooms;
    int32_t roomsUsed;
    PLYLink* links;
    int32_t linksUsed;
};

constexpr int32_t kCellRecords = 2 * kEndpointCapacity;
constexpr int32_t kLinkRecords = 2 * kNodeCapacity + kEndpointCapacity;

NodeArena gArena = {};

NodeCell* newNodeCell() { return &gArena.rooms[gArena.roomsUsed++].cell; }
// The entry recorded in K, in K's own room.
CellEntry* newCellEntry(NodeCell* k) { return &reinterpret_cast<CellRoom*>(k)->entry; }
PLYLink* newPLYLink() { return &gArena.links[gArena.linksUsed++]; }

// The next node of the table, in table order, with its two empty lists.
NODEntity* newNode() {
    NODEntity* node = &gNodes[gNodeCount];
    node->id = gNodeCount++;
    node->rootPlys = newPLYLink();
    node->termPlys = newPLYLink();
    return node;
}

// Puts P in the first empty link of a list, or after its last link.
void addToList(PLYLink* head, PLYEntity* p) {
    PLYLink* link = head;
    while (link->ply != nullptr && link->next != nullptr) link = link->next;
    if (link->ply == nullptr) {
        link->ply = p;
    } else {
        PLYLink* added = newPLYLink();
        added->ply = p;
        link->next = added;
    }
}

void joinNode(PLYEntity* p, bool rootEnd, NODEntity* node) {
    if (rootEnd) {
        p->downNode = node;
        addToList(node->rootPlys, p);
    } else {
        p->upNode = node;
        addToList(node->termPlys, p);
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
        joinNode(p, rootEnd, newNode());
        k->next = newNodeCell();
        return 0;
    }
    const VTXEntity* w = k->entry->vertex;
    PLYEntity* q = w->owner;
    // w is Q's root or terminal vertex, and its record is at hand: it is compared
    // first. That finds the node that comparing Q's root first finds, since an
    // endpoint at both ends of Q finds the one node they share (Q's root is placed
    // before its terminal, which then joins the root's node).
    bool atRoot = w == q->rootVtx;
    const VTXEntity* other = atRoot ? q->termVtx : q->rootVtx;
    NODEntity* node = nullptr;
    if (v->x == w->x && v->y == w->y) {
        node = atRoot ? q->downNode : q->upNode;
    } else if (v->x == other->x && v->y == other->y) {
        node = atRoot ? q->upNode : q->downNode;  // null only when v is P's own terminal, not yet placed
    }
    if (node == nullptr) {
        printf("\n Something went wrong in NOD assigment at Polyline ID  %d and PLYEntityPtr ID %d.  No match in x and y. \n STOP. \n",
               p->id, q->id);
        return 1;
    }
    joinNode(p, rootEnd, node);
    *slot = k->next;
    (*slot)->entry = newCellEntry(*slot);
    (*slot)->entry->vertex = v;
    (*slot)->next = newNodeCell();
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
// are started a few polylines ahead, one link of the chain per stage, so that
// they overlap instead of queueing. Only hints: nothing is written, and a slot
// whose cell has no endpoint yet ends its chain.
inline const NodeCell* slotOf(const VTXEntity* v) {
    int32_t r, c;
    cellOfPoint(v->x, v->y, &r, &c);
    return gNodeGrid[r * kGridStride + c];
}

inline const CellEntry* recordedEntry(const VTXEntity* v) {
    const NodeCell* k = slotOf(v);
    return k == nullptr ? nullptr : k->entry;
}

inline void prefetchCells(const VTXEntity* v) {
    int32_t r, c;
    cellOfPoint(v->x, v->y, &r, &c);
    __builtin_prefetch(&gNodeGrid[r * kGridStride + c]);
    __builtin_prefetch(&gDEM[r][c]);
}

void warmAhead(int32_t index) {
    if (index + 6 < gPolylineCount) {
        const PLYEntity& p = gPolylines[index + 6];
        prefetchCells(p.rootVtx);
        prefetchCells(p.termVtx);
    }
    if (index + 4 < gPolylineCount) {
        const PLYEntity& p = gPolylines[index + 4];
        if (const NodeCell* a = slotOf(p.rootVtx)) __builtin_prefetch(a);
        if (const NodeCell* b = slotOf(p.termVtx)) __builtin_prefetch(b);
    }
    if (index + 2 < gPolylineCount) {
        const PLYEntity& p = gPolylines[index + 2];
        if (const CellEntry* a = recordedEntry(p.rootVtx)) __builtin_prefetch(a);
        if (const CellEntry* b = recordedEntry(p.termVtx)) __builtin_prefetch(b);
    }
    if (index + 1 < gPolylineCount) {
        const PLYEntity& p = gPolylines[index + 1];
        if (const CellEntry* a = recordedEntry(p.rootVtx)) __builtin_prefetch(a->vertex);
        if (const CellEntry* b = recordedEntry(p.termVtx)) __builtin_prefetch(b->vertex);
    }
}

}  // namespace

bool prepareNodeStores() {
    releaseNodeStores();
    size_t bytes = sizeof(CellRoom) * kCellRecords + sizeof(NodeCell*) * kGridSlots +
                   sizeof(NODEntity) * kNodeCapacity + sizeof(PLYLink) * kLinkRecords;
    char* block = static_cast<char*>(obtainRunMemory(bytes));  // page-aligned
    if (block == nullptr) return false;
    gArena.block = block;
    gArena.bytes = bytes;
    gArena.rooms = reinterpret_cast<CellRoom*>(block);
    block += sizeof(CellRoom) * kCellRecords;
    gNodeGrid = reinterpret_cast<NodeCell**>(block);
    block += sizeof(NodeCell*) * kGridSlots;
    gNodes = reinterpret_cast<NODEntity*>(block);
    block += sizeof(NODEntity) * kNodeCapacity;
    gArena.links = reinterpret_cast<PLYLink*>(block);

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
    double d = cellElevation(p->termVtx->x, p->termVtx->y) - cellElevation(p->rootVtx->x, p->rootVtx->y);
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

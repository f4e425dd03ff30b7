/*
 * Turns a text sheet of glyph bitmaps into the bytes of an engine font, in three steps.
 * ParseGlyphSheet reads the cell size into the options and the pixels into glyphs; BuildEngineFont
 * needs both, since it indexes the pixels by those same rows and columns. It makes one leaf per
 * glyph with ink and ground test points, merges leaves that share ink into inner nodes, and ends
 * with a root. WriteEngineFont then lays that tree out as a flat byte stream, where position
 * carries the meaning, so the order of its writes is the format.
 */
#include "ocr/engine/tools/font_builder.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <sstream>

namespace {

// Growing output buffer that stores integers low byte first whatever the host's byte order: 300
// becomes 44, 1, 0, 0.
struct Writer {
    std::vector<uint8_t> bytes;
    void Byte(uint8_t v) { bytes.push_back(v); }
    void Int(int32_t v) {
        const uint32_t u = uint32_t(v);
        for (int k = 0; k < 4; ++k)
            bytes.push_back(uint8_t(u >> (8 * k)));
    }
    void Ints(const int32_t* v, int n) {
        for (int i = 0; i < n; ++i)
            Int(v[i]);
    }
    void Ints(const std::vector<int32_t>& v) { Ints(v.data(), int(v.size())); }
    // Overwrites four bytes that must already have been written; it does not extend the buffer.
    void Set(size_t at, int32_t v) {
        for (int k = 0; k < 4; ++k)
            bytes[at + size_t(k)] = uint8_t(uint32_t(v) >> (8 * k));
    }
};

// Up to count points of the list, each the farthest from those already chosen (ties: first).
std::vector<std::pair<int32_t, int32_t>> Spread(const std::vector<std::pair<int32_t, int32_t>>& points,
                                                int32_t count) {
    // Greedy choice: start from the middle entry, then repeatedly take the point whose nearest
    // chosen point is farthest away. With (0,0), (0,1), (0,2), (0,5) and a count of 2, the start
    // is (0,2), the squared distances become 4, 1, 0, 9, and (0,5) is added.
    std::vector<std::pair<int32_t, int32_t>> chosen;
    if (points.empty() || count <= 0)
        return chosen;
    std::vector<int64_t> distance(points.size(), INT64_MAX);
    size_t next = points.size() / 2;
    while (int32_t(chosen.size()) < count && int32_t(chosen.size()) < int32_t(points.size())) {
        chosen.push_back(points[next]);
        for (size_t i = 0; i < points.size(); ++i) {
            const int64_t dr = points[i].first - points[next].first,
                          dc = points[i].second - points[next].second;
            distance[i] = std::min(distance[i], dr * dr + dc * dc);
        }
        next = size_t(std::max_element(distance.begin(), distance.end()) - distance.begin());
        // The farthest point left coincides with a chosen one, so what remains is duplicates and
        // the result may be shorter than count.
        if (distance[next] == 0)
            break;
    }
    // Sorting drops the order of choice, so the output runs by row and then column.
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

} // namespace

// Sections follow one another without markers: header, node records, probes of all nodes, masks,
// box records. A reader must therefore derive each length from the counts written before it.
std::vector<uint8_t> WriteEngineFont(const EngineFontTree& tree) {
    Writer w;
    const int32_t header[15] = {tree.major,
                                tree.minor,
                                0,
                                int32_t(tree.nodes.size()),
                                tree.charCountA,
                                tree.charCountB,
                                tree.minCellRow,
                                tree.minCellCol,
                                tree.cellHeightLessOne,
                                tree.cellWidthLessOne,
                                tree.pads[0],
                                tree.pads[1],
                                tree.pads[2],
                                tree.pads[3],
                                0};
    // Word 14 closes the fifteen-word header.
    w.Ints(header, 15);
    for (const EngineFontNodeTree& n : tree.nodes) {
        w.Byte(n.code);
        w.Int(n.symbolSet);
        w.Int(n.classMask);
        w.Int(n.sharedAnchor);
        w.Int(int32_t(n.children.size()));
        // The three child lists share the one count above, so listB and listC are cut or filled
        // with zeros to the number of children. A leaf writes the zero count and no lists.
        if (!n.children.empty()) {
            w.Ints(n.children);
            for (size_t j = 0; j < n.children.size(); ++j)
                w.Int(j < n.listB.size() ? n.listB[j] : 0);
            for (size_t j = 0; j < n.children.size(); ++j)
                w.Int(j < n.listC.size() ? n.listC[j] : 0);
        }
        w.Int(n.anchorRow);
        w.Int(n.anchorCol);
        w.Ints(n.further, 4);
        w.Ints(n.box, 4);
        w.Ints(n.cell, 4);
    }
    // Probes come after all node records, in the same node order. Both counts precede the points,
    // and each list stores its rows before its columns: (1,5), (2,7) is written as 1, 2, 5, 7.
    for (const EngineFontNodeTree& n : tree.nodes) {
        w.Int(int32_t(n.probes[0].size()));
        w.Int(int32_t(n.probes[1].size()));
        for (const auto& list : n.probes) {
            for (const auto& p : list)
                w.Int(p.first);
            for (const auto& p : list)
                w.Int(p.second);
        }
    }
    const int32_t rows = tree.cellHeightLessOne + 1, cols = tree.cellWidthLessOne + 1;
    // Two bits per pixel, four pixels per byte, the leftmost in the lowest bits: 1, 2, 0, 1 packs
    // to 1 + 8 + 0 + 64 = 73. Each row starts a new byte, so 10 columns take 3 bytes. Pixels
    // beyond the end of a short mask are written as 2.
    for (const std::vector<uint8_t>& mask : tree.masks) {
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t c = 0; c < cols; c += 4) {
                uint8_t byte = 0;
                for (int32_t k = 0; k < 4 && c + k < cols; ++k) {
                    const size_t at = size_t(r) * size_t(cols) + size_t(c + k);
                    byte |= uint8_t((at < mask.size() ? mask[at] & 3 : 2) << (2 * k));
                }
                w.Byte(byte);
            }
    }
    // Header word 2, at byte 8, was written as zero because the position of the box section is
    // known only now. This has to run after the last mask and before the box count is appended.
    w.Set(8, int32_t(w.bytes.size()));
    w.Int(int32_t(tree.boxes.size()));
    for (const EngineFontBoxTree& b : tree.boxes) {
        w.Byte(b.code);
        w.Int(b.symbolSet);
        w.Int(b.classMask);
        w.Ints(b.box, 4);
        w.Ints(b.further, 4);
        // Counts are written for lists 0, 2, 4 and 6 alone, although all lists follow; an
        // odd-numbered list has no length of its own in the stream.
        for (int l = 0; l < 4; ++l)
            w.Int(int32_t(b.lists[2 * l].size()));
        for (const auto& list : b.lists)
            w.Ints(list);
    }
    return w.bytes;
}

// Gives one class bit per code: 2 for letters, 4 for digits, 8 for the rest, such as '-' and '.'.
// The unsigned parameter keeps the argument within the range the cctype functions accept.
int32_t FontClassOf(uint8_t code) {
    if (std::isalpha(code))
        return 2;
    if (std::isdigit(code))
        return 4;
    return 8;
}

// Node order matters: glyph k is node k, merged nodes follow, and the root is last, so children
// have lower indexes than their parent. Three glyphs that all merge give leaves 0 to 2, inner
// nodes 3 and 4, and root 5.
EngineFontTree BuildEngineFont(const std::vector<FontGlyph>& glyphs, const FontBuildOptions& options) {
    const int32_t rows = options.rows, cols = options.cols;
    const size_t plane = size_t(rows) * size_t(cols);
    EngineFontTree tree;
    tree.minor = options.fixedPitch ? 1 : 2;
    tree.charCountA = int32_t(glyphs.size());
    tree.cellHeightLessOne = rows - 1;
    tree.cellWidthLessOne = cols - 1;
    int32_t pads[4] = {0, 0, 0, 0};
    // Outside the cell counts as ground, so callers may probe neighbours without checking bounds.
    // Inside it the pixel is read directly, so each glyph must hold rows * cols entries.
    auto inkAt = [&](const FontGlyph& g, int32_t r, int32_t c) {
        return r >= 0 && c >= 0 && r < rows && c < cols && g.ink[size_t(r) * size_t(cols) + size_t(c)] != 0;
    };
    // A group of glyphs under one node: the pixels that are ink well inside the strokes of every
    // member, and those that are ground far from the ink of every member.
    struct Group {
        int32_t node;
        std::vector<uint8_t> ink, ground;
        int32_t box[4];
    };
    std::vector<Group> groups;
    for (size_t k = 0; k < glyphs.size(); ++k) {
        const FontGlyph& g = glyphs[k];
        EngineFontNodeTree leaf;
        leaf.code = g.code;
        leaf.symbolSet = 1;
        leaf.classMask = FontClassOf(g.code);
        leaf.cell[2] = rows - 1;
        leaf.cell[3] = cols - 1;
        // Top, left, bottom, right, all inclusive. The start values are inverted so that the first
        // ink pixel sets all four sides, and a bottom still at -1 later tells that there was no
        // ink.
        int32_t box[4] = {rows, cols, -1, -1};
        std::vector<std::pair<int32_t, int32_t>> solid, ink, far, near;
        std::vector<uint8_t> mask(plane, 0);
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t c = 0; c < cols; ++c) {
                if (inkAt(g, r, c)) {
                    box[0] = std::min(box[0], r);
                    box[1] = std::min(box[1], c);
                    box[2] = std::max(box[2], r);
                    box[3] = std::max(box[3], c);
                    ink.emplace_back(r, c);
                    // Solid means that all four direct neighbours are ink, so a pixel on the
                    // cell's edge never qualifies.
                    if (inkAt(g, r - 1, c) && inkAt(g, r + 1, c) && inkAt(g, r, c - 1) && inkAt(g, r, c + 1))
                        solid.emplace_back(r, c);
                    mask[size_t(r) * size_t(cols) + size_t(c)] = 1;
                    continue;
                }
                // Distance to the nearest ink, counting a diagonal step as one; 3 stands for none
                // within two pixels. Pixels at distance 1 are near and get mask value 2, while
                // farther ground keeps 0.
                int32_t gap = 3;
                for (int32_t dr = -2; dr <= 2; ++dr)
                    for (int32_t dc = -2; dc <= 2; ++dc)
                        if (inkAt(g, r + dr, c + dc))
                            gap = std::min(gap, std::max(std::abs(dr), std::abs(dc)));
                if (gap >= 2)
                    far.emplace_back(r, c);
                else
                    near.emplace_back(r, c);
                if (gap == 1)
                    mask[size_t(r) * size_t(cols) + size_t(c)] = 2;
            }
        if (box[2] < 0) // a blank glyph: its box is the whole cell
            std::copy(leaf.cell, leaf.cell + 4, box);
        std::copy(box, box + 4, leaf.box);
        // Ink probes come from pixels inside the strokes; strokes of two pixels have such pixels only
        // where they meet, too few and too alike between glyphs, so then from all of the ink.
        const int32_t enough = 2 * options.probesPerList;
        const auto& inkProbes = int32_t(solid.size()) >= enough ? solid : ink;
        const auto& groundProbes = far.empty() ? near : far;
        leaf.probes[0] = Spread(inkProbes, options.probesPerList);
        // A third of the ground probes touch the ink: a glyph whose probes all sit a pixel or more
        // inside its strokes and its ground passes as well one pixel off; these mark the place.
        const int32_t touching = far.empty() ? 0 : std::min(int32_t(near.size()), options.probesPerList / 3);
        leaf.probes[1] = Spread(groundProbes, options.probesPerList - touching);
        for (const auto& p : Spread(near, touching))
            leaf.probes[1].push_back(p);
        // Each pad is the widest margin any glyph leaves on that side of the cell. In a 20-row
        // cell, a box from row 3 to row 15 leaves 3 above and 4 below.
        pads[0] = std::max(pads[0], box[0]);
        pads[1] = std::max(pads[1], box[1]);
        pads[2] = std::max(pads[2], rows - 1 - box[2]);
        pads[3] = std::max(pads[3], cols - 1 - box[3]);

        // The group keeps the whole candidate sets, not just the chosen probes, because a merge
        // intersects them and needs enough pixels to remain. The node index k holds because each
        // pass appends exactly one leaf.
        Group group{int32_t(k), std::vector<uint8_t>(plane, 0), std::vector<uint8_t>(plane, 0), {}};
        for (const auto& p : inkProbes)
            group.ink[size_t(p.first) * size_t(cols) + size_t(p.second)] = 1;
        for (const auto& p : groundProbes)
            group.ground[size_t(p.first) * size_t(cols) + size_t(p.second)] = 1;
        std::copy(box, box + 4, group.box);
        groups.push_back(std::move(group));

        EngineFontBoxTree record;
        record.code = g.code;
        record.symbolSet = leaf.symbolSet;
        record.classMask = leaf.classMask;
        std::copy(box, box + 4, record.box);
        tree.boxes.push_back(record);
        tree.masks.push_back(std::move(mask));
        // The leaf is moved last, after the record has copied its fields. Entry k of nodes, boxes
        // and masks now describes the same glyph.
        tree.nodes.push_back(std::move(leaf));
    }
    std::copy(pads, pads + 4, tree.pads);

    auto points = [&](const std::vector<uint8_t>& set) {
        std::vector<std::pair<int32_t, int32_t>> out;
        for (size_t i = 0; i < plane; ++i)
            if (set[i])
                out.emplace_back(int32_t(i / size_t(cols)), int32_t(i % size_t(cols)));
        return out;
    };
    // The flags are 0 or 1, so the bitwise and adds one for each pixel set in both.
    auto shared = [&](const std::vector<uint8_t>& x, const std::vector<uint8_t>& y) {
        int32_t n = 0;
        for (size_t i = 0; i < plane; ++i)
            n += x[i] & y[i];
        return n;
    };
    // An inner node tests what its members share; its window is the union of theirs, so its box
    // takes the tightest side of each member box (the window widens where the box is small).
    auto innerNode = [&](const Group& group, const std::vector<int32_t>& children) {
        EngineFontNodeTree node;
        node.children = children;
        node.cell[2] = rows - 1;
        node.cell[3] = cols - 1;
        std::copy(group.box, group.box + 4, node.box);
        const auto ink = points(group.ink), ground = points(group.ground);
        // With too little shared ink or no shared ground, both probe lists stay empty and the node
        // carries no test of its own.
        if (int32_t(ink.size()) >= options.leastSharedInk && !ground.empty()) {
            node.probes[0] = Spread(ink, options.probesPerList);
            node.probes[1] = Spread(ground, options.probesPerList);
        }
        return node;
    };
    // Glyphs are grouped bottom-up, each time the two groups that share the most inner ink, as long
    // as they share enough for a test: a walk then tries a glyph only where the features of all
    // its groups are found, and an origin failing a group's test is never tried by its members.
    for (;;) {
        // Starting below zero lets a pair with no common ink qualify when leastSharedInk is zero.
        // Equal ink is decided by the larger shared ground, then by the earlier pair.
        int32_t best = -1, bestGround = -1;
        size_t bi = 0, bj = 0;
        for (size_t i = 0; i < groups.size(); ++i)
            for (size_t j = i + 1; j < groups.size(); ++j) {
                const int32_t n = shared(groups[i].ink, groups[j].ink);
                if (n < options.leastSharedInk)
                    continue;
                const int32_t m = shared(groups[i].ground, groups[j].ground);
                if (n > best || (n == best && m > bestGround)) {
                    best = n;
                    bestGround = m;
                    bi = i;
                    bj = j;
                }
            }
        // Ends when no pair shares enough ink, or on the first pass when a flat font is wanted.
        // Otherwise each pass leaves one group fewer, so the loop terminates.
        if (best < 0 || !options.tree)
            break;
        // The index is taken before the node is appended, so nothing else may be added to the tree
        // until the push_back below.
        Group merged{
            int32_t(tree.nodes.size()), std::vector<uint8_t>(plane), std::vector<uint8_t>(plane), {}};
        for (size_t i = 0; i < plane; ++i) {
            merged.ink[i] = groups[bi].ink[i] & groups[bj].ink[i];
            merged.ground[i] = groups[bi].ground[i] & groups[bj].ground[i];
        }
        // Row ranges 2 to 15 and 4 to 18 merge to 4 to 15.
        merged.box[0] = std::max(groups[bi].box[0], groups[bj].box[0]);
        merged.box[1] = std::max(groups[bi].box[1], groups[bj].box[1]);
        merged.box[2] = std::min(groups[bi].box[2], groups[bj].box[2]);
        merged.box[3] = std::min(groups[bi].box[3], groups[bj].box[3]);
        tree.nodes.push_back(innerNode(merged, {groups[bi].node, groups[bj].node}));
        // bj is always greater than bi, so erasing it leaves bi valid. The merged group and its
        // child indexes must be complete by now, as both sources are lost here.
        groups.erase(groups.begin() + ptrdiff_t(bj));
        groups[bi] = std::move(merged);
    }
    // The root holds the groups that share nothing more (every glyph when there is no glyph).
    Group all{0, std::vector<uint8_t>(plane, 1), std::vector<uint8_t>(plane, 1), {0, 0, rows - 1, cols - 1}};
    std::vector<int32_t> children;
    for (size_t i = 0; i < groups.size(); ++i) {
        for (size_t p = 0; p < plane; ++p) {
            all.ink[p] &= groups[i].ink[p];
            all.ground[p] &= groups[i].ground[p];
        }
        if (i == 0)
            std::copy(groups[i].box, groups[i].box + 4, all.box);
        all.box[0] = std::max(all.box[0], groups[i].box[0]);
        all.box[1] = std::max(all.box[1], groups[i].box[1]);
        all.box[2] = std::min(all.box[2], groups[i].box[2]);
        all.box[3] = std::min(all.box[3], groups[i].box[3]);
        children.push_back(groups[i].node);
    }
    // Clearing the ink leaves the root without probes when leastSharedInk is positive. With
    // several groups left after merging, the root has none either: every pair shares less than the
    // minimum, so their common ink is smaller still.
    if (groups.size() < 2 || !options.tree) // a single group is tested by its own node
        std::fill(all.ink.begin(), all.ink.end(), 0);
    tree.nodes.push_back(innerNode(all, children));
    return tree;
}

// Reads words separated by any whitespace, so line breaks carry no meaning and a row cannot
// contain spaces. On failure error is set, but options and glyphs may already be changed: glyphs
// read before a bad one stay in the list.
bool ParseGlyphSheet(const std::string& text, std::vector<FontGlyph>& glyphs, FontBuildOptions& options,
                     std::string& error) {
    std::istringstream in(text);
    std::string word;
    // The limit of 1024 per side keeps a glyph to at most 1048576 pixels, so the products of rows
    // and columns fit in 32 bits.
    if (!(in >> word >> options.rows >> options.cols) || word != "cell" || options.rows <= 0 ||
        options.cols <= 0 || options.rows > 1024 || options.cols > 1024) {
        error = "the sheet must start with: cell ROWS COLS";
        return false;
    }
    glyphs.clear();
    int code = 0;
    while (in >> word) {
        if (word != "glyph" || !(in >> code) || code < 1 || code > 255) {
            error = "expected: glyph CODE";
            return false;
        }
        FontGlyph g;
        g.code = uint8_t(code);
        g.ink.reserve(size_t(options.rows) * size_t(options.cols));
        for (int32_t r = 0; r < options.rows; ++r) {
            std::string line;
            // The exact width check gives each glyph the rows * cols pixels that BuildEngineFont
            // indexes. Rows are numbered from zero in the message.
            if (!(in >> line) || int32_t(line.size()) != options.cols) {
                error = "glyph " + std::to_string(code) + ": row " + std::to_string(r) + " is not " +
                        std::to_string(options.cols) + " pixels";
                return false;
            }
            // Any character other than '#' is ground.
            for (char ch : line)
                g.ink.push_back(ch == '#' ? 1 : 0);
        }
        glyphs.push_back(std::move(g));
    }
    if (glyphs.empty()) {
        error = "no glyphs";
        return false;
    }
    return true;
}

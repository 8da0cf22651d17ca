// The in-memory form of one molecular structure: chains of residues of
// atoms, with the bonds inside residues and those the file states between
// them. Plain values: every list holds copies, so one atom appears in its
// chain's list, its residue's list and each bond that uses it. Character
// fields are fixed-width and space-padded, without terminators.
//
// An atom's handle (its pick target in the scene) is shared by the copies of
// the atom; it is never stored. The display fields of a Molecule
// (highlightedAtom onwards) are never stored either.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

class InteractivePoint;

// The look of one chemical element: symbol two upper-case characters,
// left-justified ("C ", "FE"), colour components 0 to 255, radius in the
// file's coordinate units.
struct ElementStyle {
  std::array<char, 2> symbol{' ', ' '};
  uint32_t red = 0;
  uint32_t green = 0;
  uint32_t blue = 0;
  float radius = 0.0f;
};

struct Atom {
  std::array<char, 4> name{' ', ' ', ' ', ' '};  // as in the file (" CA ")
  std::array<char, 4> residueName{' ', ' ', ' ', ' '};
  int64_t serial = 0;  // 0: no atom
  int64_t residueSequence = 0;
  glm::vec3 position{0.0f};
  std::array<char, 2> chainId{' ', ' '};
  ElementStyle element;
  std::shared_ptr<InteractivePoint> handle;
};

struct Bond {
  Bond() = default;
  Bond(Atom firstAtom, Atom secondAtom) : first(std::move(firstAtom)), second(std::move(secondAtom)) {}

  Atom first;
  Atom second;
};

struct Residue {
  std::array<char, 4> name{};  // three characters and a zero byte
  int64_t sequence = 0;
  std::vector<Bond> bonds;  // between atoms of this residue
  std::vector<Atom> atoms;  // in file order
};

struct Chain {
  std::array<char, 2> id{' ', ' '};
  std::vector<Atom> atoms;  // every atom of the chain, in file order
  std::vector<Residue> residues;
};

struct Molecule {
  std::string name;
  std::vector<Chain> chains;
  std::vector<Bond> bonds;  // stated between residues by the file

  Atom highlightedAtom;
  Residue highlightedResidue;
  bool pinned = false;
  bool hovered = false;
  std::string infoText;
};

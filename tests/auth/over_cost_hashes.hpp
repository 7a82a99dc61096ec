#pragma once
// Real hashes of the password "right" whose cost is beyond the bound that login accepts,
// made once outside the tests (the SHA-512 one took 1.4 s and the bcrypt one 2 s to
// make here): tests that use them must never compute them.

namespace tally::testing {

constexpr const char* kOverCostSha512 =
    "$6$rounds=3000000$overcost$dZ7t/WUU28JRunmjKeSXpQD1QAD7YgooGEmisYN3kfmA7mMEcXaqh."
    "8AwqREgTgK0slE.cKPJJJub/jZsF7YN.";
constexpr const char* kOverCostBcrypt =
    "$2b$15$abcdefghijklmnopqrstuu5sP5wC.m3/aNr27GJdh9NoEOJ/EHLaS";
// 16 times the default work.
constexpr const char* kOverCostYescrypt =
    "$y$jDT$Py3UpM6iP7de3A251z5pF/$euHOtHC2wZ8FcBoEwXQexMPBDi4Fxfx/nc8B8qhRlP6";
constexpr const char* kOverCostGostYescrypt =
    "$gy$jDT$Py3UpM6iP7de3A251z5pF/$N.CJ8NQX3SfcWtLTjkAVsdedh7gQFxPk/.hv1ZiUfmB";
// 12 times the default yescrypt work.
constexpr const char* kOverCostScrypt =
    "$7$DU..../....overcost$JPEislEAwaXonQuMs57LbKntp70vDOzGyLq5eK.wq51";

}  // namespace tally::testing

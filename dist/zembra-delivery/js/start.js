'use strict';

/* ===== Start =====
   The one place where the page starts work at load: every file before this one
   only defines. The vault opens first, then the listeners go on the document and
   the screen is chosen. */
const unlocked = openVault();
wire();
logoTurn();
route();

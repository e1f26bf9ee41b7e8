// The one table of a client or Ragexe channel's display states: what each
// means for the stage, the hall, the build lists, the rail and the skins.
// Every painter looks a state up here instead of keeping a list of its own.
//   stage   the stage's state (qx.state.tabState) the key is shown under
//   moving  a job counts something: the figure only goes forward
//   holds   the folder holds a release of the product
//   done    the folder holds the latest release, checked
//   hall    the gate card's verdict (a key of HALL below)
//   mark    the build list's mark of the channel's row
//   leads   the screen leads to an install: the folder row shows
//   small, big   Realm's lens word and figure where it shows no percentage
//   m       Minimal's column mode
bx.DISPLAY = {
  checking: { stage: 'checking', moving: true, mark: 'unknown', small: 'CHECKING', m: 'scan' },
  verifying: { stage: 'verifying', moving: true, holds: true, mark: 'installed', small: 'VERIFYING', m: 'scan' },
  downloading: { stage: 'downloading', moving: true, mark: 'installed', small: 'DOWNLOADING', m: 'busy' },
  repairing: { stage: 'downloading', moving: true, holds: true, mark: 'installed', small: 'REPAIRING', m: 'busy' },
  extracting: { stage: 'downloading', moving: true, mark: 'installed', small: 'EXTRACTING', m: 'scan' },
  merging: { stage: 'downloading', moving: true, holds: true, mark: 'installed', small: 'MERGING', big: '···', m: 'scan' },
  paused: { stage: 'paused', moving: true, mark: 'installed', small: 'PAUSED', m: 'paused' },
  complete: { stage: 'complete', holds: true, done: true, hall: 'uptodate', mark: 'installed', m: 'done' },
  uptodate: { stage: 'uptodate', holds: true, done: true, hall: 'uptodate', mark: 'installed', m: 'done' },
  install: { stage: 'install', hall: 'install', mark: 'new', leads: true },
  resume: { stage: 'install', hall: 'resume', mark: 'new', leads: true, small: 'RESUME' },
  update: { stage: 'install', holds: true, hall: 'update', mark: 'update', leads: true, small: 'UPDATE' },
  repair: { stage: 'install', holds: true, hall: 'repair', mark: 'installed', leads: true, small: 'REPAIR' },
  offline: { stage: 'error', hall: 'offline', mark: 'unknown', small: 'OFFLINE', big: '-' },
  unpublished: { stage: 'error', hall: 'unpublished', mark: 'none', small: 'NOT PUBLISHED', big: '-' },
  refused: { stage: 'error', hall: 'refused', mark: 'unknown', small: 'REFUSED', big: '!' },
  older: { stage: 'error', hall: 'older', mark: 'unknown', small: 'OLDER RELEASE', big: '!' },
  error: { stage: 'error', hall: 'error', mark: 'unknown', small: 'ERROR', big: '!' },
};

// The gate card's verdicts: label, card class, first button and its style.
// A gate whose verdict is not known reads "Not checked".
bx.HALL = {
  uptodate: ['Up to date', 'cur', 'Open', 'primary'],
  update: ['Update ready', 'upd', 'Update', 'up'],
  repair: ['Files need repair', 'upd', 'Repair', 'up'],
  install: ['Not installed', 'inst', 'Install', 'primary'],
  resume: ['Install interrupted', 'inst', 'Resume', 'primary'],
  offline: ['Mirrors not reached', 'unknown', 'Open', 'primary'],
  unpublished: ['Nothing published', 'unknown', 'Open', 'primary'],
  refused: ['Manifest refused', 'unknown', 'Open', 'primary'],
  older: ['Mirrors serve an older release', 'unknown', 'Open', 'primary'],
  error: ['Check failed', 'unknown', 'Open', 'primary'],
};

// A display key of a verdict the core sent; the install key becomes
// "resume" in the view when part of the release is already in the folder.
bx.KEY_OF_VERDICT = {
  install: 'install', update: 'update', repair: 'repair', up_to_date: 'uptodate', offline: 'offline',
  unpublished: 'unpublished', refused: 'refused', older: 'older',
};

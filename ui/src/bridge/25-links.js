// The page's outbound links, the only addresses it asks open_url to open.
// Each is the same exact string as an entry of the native allow-list
// (QX_ALLOWED_URLS in CMakeLists.txt), which compares byte for byte;
// tests/ui/links.test.mjs holds the two lists to each other.
bx.LINKS = {
  ktv: 'https://velkor28.net/',
  site: 'https://velkor28.net/quillarc/',
  discord: 'https://discord.gg/velkor28',
  coffee: 'https://buymeacoffee.com/velkor28',
  github: 'https://github.com/velkor28/VELKOR28',
  darezuvirar: 'https://github.com/darezuvirar/DArezuvirAR',
};
bx.FAQ_LINKS = {
  discord: bx.LINKS.discord,
  directx: 'https://www.microsoft.com/en-us/download/details.aspx?id=35',
  vcredist: 'https://www.techpowerup.com/download/visual-c-redistributable-runtime-package-all-in-one/',
};

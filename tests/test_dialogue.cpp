// The dialogue as a user meets it: the real program, real files in a fresh
// image root, and the console bytes compared with the texts the users are
// promised, in all three languages.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using Files = std::map<std::string, std::string>;

// Lines 8 and 9 of the banner carry a credit and a date of our own choosing;
// the transcripts below hold twelve '#' in their place.
std::string masked(std::string out) {
  // Only a banner line with text after exactly 44 blanks gets masked. An empty banner line has 60
  // blanks inside its frame, so it also matches the lead, but the character after the lead is then
  // another blank and the line is left alone. The title has fewer blanks before it and does not
  // match.
  const std::string lead = "\n\t*" + std::string(44, ' ');
  for (std::size_t at = out.find(lead); at != std::string::npos; at = out.find(lead, at + 1)) {
    const std::size_t text = at + lead.size();
    // The length test comes first so that out[text] is read only inside the string. Twelve
    // characters are replaced by twelve, so offsets stay valid for the next find, and whatever
    // follows them is still compared: a line whose closing '*' has moved does not match kBanner.
    if (text + 12 <= out.size() && out[text] != ' ') out.replace(text, 12, std::string(12, '#'));
  }
  return out;
}

// Call this before run_harnolt. The names are relative to the root, so the program's image folder
// appears in them as "images/...".
void put(const TempRoot &root, const Files &files) {
  for (const auto &[name, bytes] : files) root.write(name, bytes);
}

// Every file below the root with its bytes.
Files contents(const TempRoot &root) {
  // Being a map, the result does not depend on the order in which root.files() lists the names.
  // Comparing two of them with EXPECT_EQ catches a file that is missing, added or changed, which
  // is how the tests show that a run left nothing else behind.
  Files f;
  for (const auto &name : root.files()) f[name] = root.read(name);
  return f;
}

// This holds the text after masking, so compare it with masked(r.out) and not with r.out. It
// carries no final line end, because each text that follows begins with its own.
const std::string kBanner =
    "\n\n\t**************************************************************"
    "\n\t*                                                            *"
    "\n\t*                        HARNOLT                             *"
    "\n\t*                                                            *"
    "\n\t*                                                            *"
    "\n\t*                                                            *"
    "\n\t*                                                            *"
    "\n\t*                                            ############    *"
    "\n\t*                                            ############    *"
    "\n\t*                                                            *"
    "\n\t*                                                            *"
    "\n\t**************************************************************";
// Printed before a language is known, so it is the same in all runs. A run that has its language
// answer refused shows this whole text again, leading line ends included.
const std::string kMenu = "\n\n\t1 ====> Francais\n\t2 ====> Espanol\n\t3 ====> English\n\t";

// A flat 3 x 4 terrain. Seen from row 1, column 1 (background 0) and from
// row 1, column 2 (background 255), the cells of the observation row and
// column far from it are the only ones hidden.
const std::string kFlat16 = cells16(std::vector<unsigned>(12, 300));
// The length 12 must be given: the raster contains zero bytes, and without it the string would end
// at the first of them, after one cell. Row by row, the hidden cells are (0,1), (1,0) and (1,3),
// and a 1 marks a visible cell.
const std::string kSeenFrom11 = std::string("\1\0\1\1" "\0\1\1\0" "\1\1\1\1", 12);
// With background 255 there is no zero byte, so the literal converts whole without a length. The
// hidden cells here are (0,2) and (1,0).
const std::string kSeenFrom12White = "\1\1\xFF\1" "\xFF\1\1\1" "\1\1\1\1";

// ---------------------------------------------------------------------------
// Complete runs, one per language, every byte of the console written out.

struct FullRun {
  // Used only as the trace label, so that a failure names the run it came from.
  const char *what;
  Files given;
  // The typed answers, one a line, in the order the questions come. How many there are depends on
  // the branch: a missing descriptor adds rows, columns and pixel size, and a new result name adds
  // the name itself.
  std::string input;
  // The complete console text after masking, so it starts with kBanner + kMenu.
  std::string out;
  // All files expected at the end, inputs included. An input that the run must not touch is
  // therefore repeated here with the same bytes as in given.
  Files after;
};

// Built inside a function, so the strings are put together when the test runs and not during
// static initialization.
std::vector<FullRun> full_runs() {
  const std::string dem16 = kFlat16;
  // Also flat, but negative and four bytes a cell. What is seen on a flat terrain does not depend
  // on its height, so the same expected rasters serve for -7 and for 300.
  const std::string dem32 = cells32(std::vector<int>(12, -7));
  std::vector<FullRun> v;

  // The answers in order: language 1, folder site1, name hill, format 0 (16 bits), generic name 0,
  // row 1, column 1, background 0. The six numbers of the result descriptor are 3 rows, 4 columns,
  // cell width 1, then 0 and 255, then the pixel size 25 taken from the DEM descriptor.
  v.push_back({"French, descriptor present, generic name, background 0",
               {{"images/site1/hill_m2.raw", dem16}, {"images/site1/hill_m2.txt", "3\n4\n2\n300\n300\n25\n"}},
               "1\nsite1\nhill\n0\n0\n1\n1\n0\n",
               kBanner + kMenu +
                   "\n\n\tNom du sous-repertoire situe dans le repertoire C:\\images :  "
                   "\n\tNom du Modele Numerique de Terrain [MNT] (sans extension _m2.raw ou _m4.raw) ? "
                   "\n\tFormat du MNT :\n\t\t0 ====> 16 bits\n\t\t1 ====> 32 bits\n\t\t"
                   "\n\tLE MODELE NUMERIQUE DE TERRAIN A :  \n"
                   "\t            3 LIGNES\n"
                   "\t         ET 4 COLONNES\n\n"
                   "\n\tImage resultante : "
                   "\n\t\t0 -----> Utilisation du nom generique hill ? "
                   "\n\t\t1 -----> Creation d'une nouvelle image ? "
                   "\n\n"
                   "\tCoordonnees du point choisi : "
                   "\n\t\tLigne [i] ? "
                   "\t\tColonne [j] ? "
                   "\n\n\tLe programme cree une image binaire"
                   "\n\tou la zone de visibilite est en noir (teinte de gris 1)"
                   "\n\tValeur du fond :\n\t\t0 ====> noir (teinte de gris 0)"
                   "\n\t\t1 ====> blanc (teinte de gris 255)\n\t\t"
                   "\n\n\tTraitement \n\n",
               {{"images/site1/hill_m2.raw", dem16},
                {"images/site1/hill_m2.txt", "3\n4\n2\n300\n300\n25\n"},
                {"images/site1/hill_harnolt.raw", kSeenFrom11},
                {"images/site1/hill_harnolt.txt",
                 "3\n4\n1\n0\n255\n25\n"
                 "\n\n\tCoordonnees du point d'observation : "
                 "\n\t\tligne   : 1 "
                 "\n\t\tcolonne : 1 "
                 "\n\n\tValeur du fond = 0 \n"}}});

  // Format 1 selects hill_m4.raw. With no hill_m4.txt the run asks for 3 rows, 4 columns and pixel
  // size 0, and the 0 brings the second pixel question, answered 10. The new descriptor then holds
  // 3, 4, width 4, the height -7 twice and 10. The accented letters of the row and column
  // questions are expected as the single bytes 0xFA and 0xED, not as UTF-8 pairs.
  v.push_back({"Spanish, 32-bit, descriptor made from the answers, second pixel size, new name, background 1",
               {{"images/site1/hill_m4.raw", dem32}},
               "2\nsite1\nhill\n1\n3\n4\n0\n10\n1\nvista\n1\n2\n1\n",
               kBanner + kMenu +
                   "\n\n\tNombre de la sub-carpeta ubicada en C:\\images  "
                   "\n\tNombre del Modelo Digital de Elevacion [MDE] (sin extension _m2.raw o _m4.raw)  ? "
                   "\n\tFormato del MDE :\n\t\t0 ====> 16 bits\n\t\t1 ====> 32 bits\n\t\t"
                   "\n\tNo archivo descriptivo images/site1/hill_m4.txt \n\n"
                   "\tN\xFA" "mero de l\xED" "neas   ? "
                   "\tN\xFA" "mero de columnas ? "
                   "\tTamano del Pixel ? "
                   "\n\tTamano del pixel ? "
                   "\n\tEL MODELO DIGITAL DE ELEVACION TIENE :  \n"
                   "\t            3 LINEAS\n"
                   "\t          Y 4 COLUMNAS\n"
                   "\n\tResultado : "
                   "\n\t\t0 -----> Usar el nombre de origen hill ? "
                   "\n\t\t1 -----> Crear nueva imagen ? "
                   "\n\tNombre de la imagen a crear (sin alguna extension) ? "
                   "\n\n"
                   "\tCoordenadas del punto elegido : "
                   "\n\t\tLinea [i] ? "
                   "\t\tColumna [j] ? "
                   "\n\n\tEl programa genera una imagen binaria"
                   "\n\tdonde la zona de visibilidad aparece en negro (tinta de gris 1)"
                   "\n\tValor del fondo :\n\t\t0 ====> negro (tinta de gris 0)"
                   "\n\t\t1 ====> blanco (tinta de gris 255)\n\t\t"
                   "\n\n\tTratamiento \n\n",
               {{"images/site1/hill_m4.raw", dem32},
                {"images/site1/hill_m4.txt", "3\n4\n4\n-7\n-7\n10\n"},
                {"images/site1/vista_harnolt.raw", kSeenFrom12White},
                {"images/site1/vista_harnolt.txt",
                 "3\n4\n1\n0\n255\n10\n"
                 "\n\n\tCoordenadas del punto de observacion : "
                 "\n\t\tlinea   : 1 "
                 "\n\t\tcolumna : 2 "
                 "\n\n\tValor del fondo = 255 \n"}}});

  // Differs from the French run above in language, column and background: column 2 with background
  // 1 gives kSeenFrom12White and "Background value = 255". The trailer shows the grey value
  // written to the raster, not the answer 1 that was typed.
  v.push_back({"English, the run traced in the overview",
               {{"images/site1/hill_m2.raw", dem16}, {"images/site1/hill_m2.txt", "3\n4\n2\n300\n300\n25\n"}},
               "3\nsite1\nhill\n0\n0\n1\n2\n1\n",
               kBanner + kMenu +
                   "\n\n\tName of the File Folder located in the Directory C:\\images :  "
                   "\n\tName of Digital Elevation Model [DEM] (without extension _m2.raw or _m4.raw) ? "
                   "\n\tDEM Format :\n\t\t0 ====> 16 bits\n\t\t1 ====> 32 bits\n\t\t"
                   "\n\tTHE DIGITAL ELEVATION MODEL HAS :  \n"
                   "\t            3 LINES\n"
                   "\t        AND 4 COLUMNS\n"
                   "\n\tResulting image : "
                   "\n\t\t0 -----> Use of the generic name hill ? "
                   "\n\t\t1 -----> Creation of a new File ? "
                   "\n\n"
                   "\tCoordinates of the chosen point : "
                   "\n\t\tLine [i] ? "
                   "\t\tColumn [j] ? "
                   "\n\n\tThis program generates a binary image"
                   "\n\twhere the visibility appears as a black zone (gray tone 1)"
                   "\n\tBackground value :\n\t\t0 ====> black (gray tone 0)"
                   "\n\t\t1 ====> white (gray tone 255)\n\t\t"
                   "\n\n\tTreatment \n\n",
               {{"images/site1/hill_m2.raw", dem16},
                {"images/site1/hill_m2.txt", "3\n4\n2\n300\n300\n25\n"},
                {"images/site1/hill_harnolt.raw", kSeenFrom12White},
                {"images/site1/hill_harnolt.txt",
                 "3\n4\n1\n0\n255\n25\n"
                 "\n\n\tObservation point coordinates : "
                 "\n\t\tline   : 1 "
                 "\n\t\tcolumn : 2 "
                 "\n\n\tBackground value = 255 \n"}}});

  // The other branch in French and in Spanish, so that every text is seen
  // in every language.
  v.push_back({"French, descriptor made from the answers, second pixel size, new name, background 1",
               {{"images/site1/hill_m2.raw", dem16}},
               "1\nsite1\nhill\n0\n3\n4\n0\n5\n1\nvue\n1\n1\n1\n",
               kBanner + kMenu +
                   "\n\n\tNom du sous-repertoire situe dans le repertoire C:\\images :  "
                   "\n\tNom du Modele Numerique de Terrain [MNT] (sans extension _m2.raw ou _m4.raw) ? "
                   "\n\tFormat du MNT :\n\t\t0 ====> 16 bits\n\t\t1 ====> 32 bits\n\t\t"
                   "\n\tPas de descriptif images/site1/hill_m2.txt \n\n"
                   "\tNombre de lignes   ? "
                   "\tNombre de colonnes ? "
                   "\tTaille du Pixel ? "
                   "\n\tTaille du pixel ? "
                   "\n\tLE MODELE NUMERIQUE DE TERRAIN A :  \n"
                   "\t            3 LIGNES\n"
                   "\t         ET 4 COLONNES\n\n"
                   "\n\tImage resultante : "
                   "\n\t\t0 -----> Utilisation du nom generique hill ? "
                   "\n\t\t1 -----> Creation d'une nouvelle image ? "
                   "\n\tNom de l'image a creer (sans aucune extension) ? "
                   "\n\n"
                   "\tCoordonnees du point choisi : "
                   "\n\t\tLigne [i] ? "
                   "\t\tColonne [j] ? "
                   "\n\n\tLe programme cree une image binaire"
                   "\n\tou la zone de visibilite est en noir (teinte de gris 1)"
                   "\n\tValeur du fond :\n\t\t0 ====> noir (teinte de gris 0)"
                   "\n\t\t1 ====> blanc (teinte de gris 255)\n\t\t"
                   "\n\n\tTraitement \n\n",
               {{"images/site1/hill_m2.raw", dem16},
                {"images/site1/hill_m2.txt", "3\n4\n2\n300\n300\n5\n"},
                {"images/site1/vue_harnolt.raw", "\1\xFF\1\1" "\xFF\1\1\xFF" "\1\1\1\1"},
                {"images/site1/vue_harnolt.txt",
                 "3\n4\n1\n0\n255\n5\n"
                 "\n\n\tCoordonnees du point d'observation : "
                 "\n\t\tligne   : 1 "
                 "\n\t\tcolonne : 1 "
                 "\n\n\tValeur du fond = 255 \n"}}});

  // The descriptor has its six integers on one line with no final line end and must be left
  // exactly so. The pixel size -5 is not asked again, as only 0 counts as not given, and it is
  // copied with its sign into the result descriptor.
  v.push_back({"Spanish, descriptor present with a negative pixel size, generic name, background 0",
               {{"images/site1/hill_m2.raw", dem16}, {"images/site1/hill_m2.txt", "3 4 2 300 300 -5"}},
               "2\nsite1\nhill\n0\n0\n1\n1\n0\n",
               kBanner + kMenu +
                   "\n\n\tNombre de la sub-carpeta ubicada en C:\\images  "
                   "\n\tNombre del Modelo Digital de Elevacion [MDE] (sin extension _m2.raw o _m4.raw)  ? "
                   "\n\tFormato del MDE :\n\t\t0 ====> 16 bits\n\t\t1 ====> 32 bits\n\t\t"
                   "\n\tEL MODELO DIGITAL DE ELEVACION TIENE :  \n"
                   "\t            3 LINEAS\n"
                   "\t          Y 4 COLUMNAS\n"
                   "\n\tResultado : "
                   "\n\t\t0 -----> Usar el nombre de origen hill ? "
                   "\n\t\t1 -----> Crear nueva imagen ? "
                   "\n\n"
                   "\tCoordenadas del punto elegido : "
                   "\n\t\tLinea [i] ? "
                   "\t\tColumna [j] ? "
                   "\n\n\tEl programa genera una imagen binaria"
                   "\n\tdonde la zona de visibilidad aparece en negro (tinta de gris 1)"
                   "\n\tValor del fondo :\n\t\t0 ====> negro (tinta de gris 0)"
                   "\n\t\t1 ====> blanco (tinta de gris 255)\n\t\t"
                   "\n\n\tTratamiento \n\n",
               {{"images/site1/hill_m2.raw", dem16},
                {"images/site1/hill_m2.txt", "3 4 2 300 300 -5"},
                {"images/site1/hill_harnolt.raw", kSeenFrom11},
                {"images/site1/hill_harnolt.txt",
                 "3\n4\n1\n0\n255\n-5\n"
                 "\n\n\tCoordenadas del punto de observacion : "
                 "\n\t\tlinea   : 1 "
                 "\n\t\tcolumna : 1 "
                 "\n\n\tValor del fondo = 0 \n"}}});
  return v;
}

TEST(FullRun, EachLanguageByteForByteWithItsResultFiles) {
  for (const FullRun &c : full_runs()) {
    SCOPED_TRACE(c.what);
    // A fresh root for each run, so that result files of one run cannot make the next one pass or
    // fail.
    TempRoot root;
    put(root, c.given);
    RunResult r = run_harnolt(root.dir(), c.input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(masked(r.out), c.out);
    // In a complete run all text goes to standard output. Standard error is used for refused
    // answers and for input that ends too early, so it must be empty here.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(contents(root), c.after);
  }
}

TEST(FullRun, BannerDateIsInParentheses) {
  TempRoot root;
  // Empty input is enough, because the banner is printed before the first read. The exit status is
  // not checked here, as such a run ends without a result.
  RunResult r = run_harnolt(root.dir(), "");
  // Line 9 is the second banner line with text after 44 blanks; the full
  // runs above check the width of both of our own lines.
  const std::string lead = "\n\t*" + std::string(44, ' ');
  std::vector<std::string> ours;
  // The raw output is searched, not the masked one, since masking would replace the very
  // characters under test. The size is checked before indexing, so an output that stops right
  // after the blanks does not read past its end.
  for (std::size_t at = r.out.find(lead); at != std::string::npos; at = r.out.find(lead, at + 1))
    if (at + lead.size() < r.out.size() && r.out[at + lead.size()] != ' ') ours.push_back(r.out.substr(at + lead.size(), 12));
  // An ASSERT and not an EXPECT, because the next two statements index ours[1]. The output is
  // added to the message so that a changed banner can be seen at once.
  ASSERT_EQ(ours.size(), 2u) << r.out;
  EXPECT_EQ(ours[1].front(), '(');
  // The piece taken is at most 12 characters long, so a ')' at its end means the parentheses close
  // by the twelfth character, the width that masked() replaces.
  EXPECT_EQ(ours[1].back(), ')');
}

// ---------------------------------------------------------------------------
// The English texts, for composing the expected console of the runs below
// that differ from a complete run in one question or one answer.

namespace en {
const std::string folder = "\n\n\tName of the File Folder located in the Directory C:\\images :  ";
const std::string name = "\n\tName of Digital Elevation Model [DEM] (without extension _m2.raw or _m4.raw) ? ";
const std::string format = "\n\tDEM Format :\n\t\t0 ====> 16 bits\n\t\t1 ====> 32 bits\n\t\t";
// The path is the one the program builds, relative to the image root and with forward slashes,
// although the folder question speaks of C:\images.
std::string no_descr(const std::string &path) { return "\n\tNo File " + path + " \n\n"; }
const std::string rows = "\tNumber of lines   ? ";
const std::string cols = "\tNumber of columns ? ";
const std::string pix1 = "\tPixel size ? ";
const std::string pix2 = "\n\tPixel size ? ";
// The numbers go in unpadded, so the same text serves for the zero and negative sizes of the
// Dimensions test, for instance "AND -4 COLUMNS".
std::string report(int r, int c) {
  return "\n\tTHE DIGITAL ELEVATION MODEL HAS :  \n\t            " + std::to_string(r) + " LINES\n\t        AND " +
         std::to_string(c) + " COLUMNS\n";
}
// The name shown is the DEM name as typed. It appears again each time the question is repeated.
std::string choice(const std::string &dem) {
  return "\n\tResulting image : \n\t\t0 -----> Use of the generic name " + dem +
         " ? \n\t\t1 -----> Creation of a new File ? ";
}
const std::string new_name = "\n\tName of the image to be created (without any extension) ? ";
// Two line ends and no words, printed after the result name is settled and before the heading of
// the observation point. The end-of-input test uses this step as the moment from which the DEM
// descriptor is kept.
const std::string loading = "\n\n";
const std::string point = "\tCoordinates of the chosen point : ";
const std::string row = "\n\t\tLine [i] ? ";
const std::string col = "\t\tColumn [j] ? ";
// The explanation belongs to the question: when a background answer is refused, the whole text is
// printed again, not only the last two lines.
const std::string bg =
    "\n\n\tThis program generates a binary image"
    "\n\twhere the visibility appears as a black zone (gray tone 1)"
    "\n\tBackground value :\n\t\t0 ====> black (gray tone 0)"
    "\n\t\t1 ====> white (gray tone 255)\n\t\t";
const std::string sweep = "\n\n\tTreatment \n\n";
// Built from the constants above it. Within one source file, globals are initialized in the order
// they are written, so this must stay below folder, name and format, and the whole namespace below
// kBanner and kMenu.
const std::string opening = kBanner + kMenu + folder + name + format;
// The questions from the heading of the point to the background, each asked once. A test in which
// one of them is repeated adds the extra pieces itself.
const std::string asking = point + row + col + bg;
}  // namespace en

// The usual starting files, for runs that should not ask for rows, columns or pixel size. It must
// stay below kFlat16, which is used while this map is being initialized.
const Files kHill = {{"images/site1/hill_m2.raw", kFlat16}, {"images/site1/hill_m2.txt", "3\n4\n2\n300\n300\n25\n"}};

std::string times(const std::string &s, int n) {
  std::string r;
  for (int k = 0; k < n; ++k) r += s;
  return r;
}

// ---------------------------------------------------------------------------

TEST(MissingRaster, MessageKeyWaitFailureNothingCreated) {
  struct Case {
    // The "k" after the line end is for the wait that follows the message: the run stops there
    // until a key is given.
    const char *input;
    Files given;
    // What the console shows after kMenu, up to the end of the run. The message ends the text, so
    // no later question may appear. The French and Spanish messages close with a blank after the
    // line end, the English one does not.
    std::string out_after_menu;
  };
  const Case cases[] = {
      {"1 site1 hill 0\nk",
       {},
       "\n\n\tNom du sous-repertoire situe dans le repertoire C:\\images :  "
       "\n\tNom du Modele Numerique de Terrain [MNT] (sans extension _m2.raw ou _m4.raw) ? "
       "\n\tFormat du MNT :\n\t\t0 ====> 16 bits\n\t\t1 ====> 32 bits\n\t\t"
       "\n\tMNT images/site1/hill_m2.raw inconnu\n "},
      {"2 site1 hill 1\nk",
       {},
       "\n\n\tNombre de la sub-carpeta ubicada en C:\\images  "
       "\n\tNombre del Modelo Digital de Elevacion [MDE] (sin extension _m2.raw o _m4.raw)  ? "
       "\n\tFormato del MDE :\n\t\t0 ====> 16 bits\n\t\t1 ====> 32 bits\n\t\t"
       "\n\tMDE images/site1/hill_m4.raw desconocido\n "},
      // A name with what looks like a format in it is printed as typed.
      {"3 site1 h%s%d 0\nk",
       {},
       en::folder + en::name + en::format + "\n\tFile images/site1/h%s%d_m2.raw unknown\n"},
      {"3 site1 hill -1\nk",
       {},
       en::folder + en::name + en::format + "\n\tFile images/site1/hill_m4.raw unknown\n"},
      // The descriptor is there but the raster is not: the descriptor is not
      // looked at, nor touched.
      {"3 site1 hill 0\nk",
       {{"images/site1/hill_m2.txt", "3\n4\n2\n0\n0\n0\n"}},
       en::folder + en::name + en::format + "\n\tFile images/site1/hill_m2.raw unknown\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    TempRoot root;
    put(root, c.given);
    RunResult r = run_harnolt(root.dir(), c.input);
    // Status 1 tells a caller that no result was made. Unlike refused answers, the message itself
    // is expected on standard output, with standard error empty.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(masked(r.out), kBanner + kMenu + c.out_after_menu);
    EXPECT_EQ(r.err, "");
    // For the cases that start with no files, this means that not a single file may exist
    // afterwards, neither a descriptor nor a result.
    EXPECT_EQ(contents(root), c.given);
  }
}

TEST(DemDescriptor, PixelSizeAndTheDescriptorMadeFromAnswers) {
  struct Case {
    const char *what;
    std::string given_descr;  // empty: none
    const char *answers;      // from the format answer to the report
    // Shows which pixel questions were asked. A missing descriptor gives pix1, then pix2 only
    // after a 0; a descriptor that is present never gives pix1, and gives pix2 only when its pixel
    // size is 0 or absent.
    std::string out;          // from after the format prompt to the report, included
    // An existing descriptor comes out byte for byte as it went in, even when the user has typed a
    // pixel size for the run. Only a descriptor made from the answers contains the typed value.
    std::string descr_after;
    // The pixel size expected in the result descriptor. It can differ from the DEM descriptor:
    // with 0 in the file and 30 typed, the result says 30 and the file still says 0.
    int header_pixel;
  };
  // In the first case "0 3 4 0 12" is format 0, 3 rows, 4 columns, pixel size 0, second answer 12.
  // A second 0 is accepted, so the question comes at most twice. A descriptor with too few
  // integers counts as having pixel size 0: "3 4 2 300" leads to the second question and its
  // answer 8.
  const Case cases[] = {
      {"missing descriptor, pixel size 0 then 12", "", "0 3 4 0 12",
       en::no_descr("images/site1/hill_m2.txt") + en::rows + en::cols + en::pix1 + en::pix2 + en::report(3, 4),
       "3\n4\n2\n300\n300\n12\n", 12},
      {"missing descriptor, pixel size 0 twice", "", "0 3 4 0 0",
       en::no_descr("images/site1/hill_m2.txt") + en::rows + en::cols + en::pix1 + en::pix2 + en::report(3, 4),
       "3\n4\n2\n300\n300\n0\n", 0},
      {"missing descriptor, negative pixel size kept", "", "0 3 4 -3",
       en::no_descr("images/site1/hill_m2.txt") + en::rows + en::cols + en::pix1 + en::report(3, 4),
       "3\n4\n2\n300\n300\n-3\n", -3},
      {"present, pixel size 0, asked once, 0 kept", "3\n4\n2\n300\n300\n0\n", "0 0", en::pix2 + en::report(3, 4),
       "3\n4\n2\n300\n300\n0\n", 0},
      {"present, pixel size 0, then 30", "3\n4\n2\n300\n300\n0\n", "0 30", en::pix2 + en::report(3, 4),
       "3\n4\n2\n300\n300\n0\n", 30},
      {"present, pixel size -5, no second prompt", "3\n4\n2\n300\n300\n-5\n", "0", en::report(3, 4),
       "3\n4\n2\n300\n300\n-5\n", -5},
      {"present, six integers on one line", "3 4 2 300 300 25", "0", en::report(3, 4), "3 4 2 300 300 25", 25},
      {"present, four integers only: pixel size asked", "3 4 2 300", "0 8", en::pix2 + en::report(3, 4),
       "3 4 2 300", 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    root.write("images/site1/hill_m2.raw", kFlat16);
    if (!c.given_descr.empty()) root.write("images/site1/hill_m2.txt", c.given_descr);
    // The fixed tail is generic name 0, row 1, column 1, background 0. An answer too many or too
    // few in the case would shift these and change the console text.
    RunResult r = run_harnolt(root.dir(), std::string("3 site1 hill ") + c.answers + " 0 1 1 0\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(masked(r.out), en::opening + c.out + en::choice("hill") + en::loading + en::asking + en::sweep);
    EXPECT_EQ(root.read("images/site1/hill_m2.txt"), c.descr_after);
    // The line ends and the tab after the pixel size are part of the comparison, so that an
    // expected 3 cannot pass for a 30. The words of the trailer are left to the full runs.
    const std::string header = "3\n4\n1\n0\n255\n" + std::to_string(c.header_pixel) + "\n\n\n\t";
    EXPECT_EQ(root.read("images/site1/hill_harnolt.txt").substr(0, header.size()), header);
  }
}

TEST(DemDescriptor, FormatAnswerNamesTheFilesAndTheCellWidth) {
  struct Case {
    const char *format;
    // Chosen by the same rule as the cell width: 0 gives _m2, anything else _m4. The raster
    // written below has to carry this suffix, or the run would end with the unknown-file message.
    const char *suffix;
    const char *width_line;  // third line of the descriptor made from the answers
  };
  // The width actually read: every answer but 0 reads 4-byte cells.
  const Case cases[] = {{"0", "_m2", "2"}, {"1", "_m4", "4"}, {"2", "_m4", "4"}, {"-1", "_m4", "4"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.format);
    TempRoot root;
    const std::string stem = std::string("images/site1/hill") + c.suffix;
    // One side is made a std::string so that == compares text; two plain char pointers would be
    // compared by address. The heights are the same in both widths, so one expected raster fits
    // the four cases.
    root.write(stem + ".raw", c.suffix == std::string("_m2") ? kFlat16 : cells32(std::vector<int>(12, 300)));
    RunResult r = run_harnolt(root.dir(), std::string("3 site1 hill ") + c.format + " 3 4 25 0 1 1 0\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(masked(r.out), en::opening + en::no_descr(stem + ".txt") + en::rows + en::cols + en::pix1 +
                                 en::report(3, 4) + en::choice("hill") + en::loading + en::asking + en::sweep);
    // The third line is the width in bytes and not the answer: format 2 and format -1 both give 4.
    // The two 300s are the height of the flat terrain, and 25 is the typed pixel size.
    EXPECT_EQ(root.read(stem + ".txt"), std::string("3\n4\n") + c.width_line + "\n300\n300\n25\n");
    EXPECT_EQ(root.read("images/site1/hill_harnolt.raw"), kSeenFrom11);
  }
}

TEST(ResultName, ChoiceAskedAgainAndNewNamesInTheDemFolder) {
  struct Case {
    const char *answers;
    // Counts the question itself, so it is one more than the number of refused answers: "2 -1 0"
    // shows it three times.
    int choices_shown;
    bool new_name_asked;
    // A new name is placed in the folder of the DEM and is used whole, extension included: out.raw
    // gives out.raw_harnolt.raw. Typing the DEM's own name as a new name is allowed and gives the
    // same files as the generic choice.
    const char *result;  // base path of the result files
  };
  const Case cases[] = {
      {"2 -1 0", 3, false, "images/site1/hill"},
      {"1 view", 1, true, "images/site1/view"},
      {"1 out.raw", 1, true, "images/site1/out.raw"},
      {"7 1 hill", 2, true, "images/site1/hill"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answers);
    TempRoot root;
    put(root, kHill);
    RunResult r = run_harnolt(root.dir(), std::string("3 site1 hill 0 ") + c.answers + " 1 1 0\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(masked(r.out), en::opening + en::report(3, 4) + times(en::choice("hill"), c.choices_shown) +
                                 (c.new_name_asked ? en::new_name : "") + en::loading + en::asking + en::sweep);
    // Starts from the input files and adds just the two results, so a changed DEM or a stray third
    // file makes the comparison fail.
    Files after = kHill;
    after[std::string(c.result) + "_harnolt.raw"] = kSeenFrom11;
    after[std::string(c.result) + "_harnolt.txt"] =
        "3\n4\n1\n0\n255\n25\n\n\n\tObservation point coordinates : \n\t\tline   : 1 \n\t\tcolumn : 1 "
        "\n\n\tBackground value = 0 \n";
    EXPECT_EQ(contents(root), after);
  }
}

TEST(ResultName, ExistingResultFilesAreReplaced) {
  TempRoot root;
  put(root, kHill);
  // Longer than the 12 bytes of the new raster on purpose: if the old file were overwritten
  // without being cut, its tail would remain and the comparison would fail.
  root.write("images/site1/hill_harnolt.raw", "old result, longer than the new one");
  root.write("images/site1/hill_harnolt.txt", "old descriptor");
  RunResult r = run_harnolt(root.dir(), "3 site1 hill 0 0 1 1 0\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(root.read("images/site1/hill_harnolt.raw"), kSeenFrom11);
  EXPECT_EQ(root.read("images/site1/hill_harnolt.txt"),
            "3\n4\n1\n0\n255\n25\n\n\n\tObservation point coordinates : \n\t\tline   : 1 \n\t\tcolumn : 1 "
            "\n\n\tBackground value = 0 \n");
}

TEST(Language, MenuAskedAgainUntilOneTwoOrThree) {
  TempRoot root;
  put(root, kHill);
  RunResult r = run_harnolt(root.dir(), "0\n4\n-1\nabc\n3\nsite1\nhill\n0\n0\n1\n1\n0\n");
  EXPECT_EQ(r.status, 0);
  // Five menus for the five answers 0, 4, -1, abc and 3. A number outside the choices and a word
  // that is no number are treated alike, and neither puts a message on standard error.
  EXPECT_EQ(masked(r.out), kBanner + times(kMenu, 5) + en::folder + en::name + en::format + en::report(3, 4) +
                               en::choice("hill") + en::loading + en::asking + en::sweep);
  EXPECT_EQ(r.err, "");
}

TEST(TypedAhead, AnswersOnOneLineAreTakenByTheFollowingReads) {
  // The same eight answers in four layouts. Spaces, tabs, empty lines and line ends all separate
  // answers equally, and the last answer counts even when the input stops right after it.
  const char *inputs[] = {
      "3\nsite1\nhill\n0\n0\n1\n2\n1\n",  // one answer a line
      "3\nsite1 hill\n0\n0\n1 2\n1\n",   // folder and name, row and column, on one line
      "3 site1 hill 0 0 1 2 1",          // everything on one line, no final line end
      "  3\t\tsite1  \n\n hill 0\n\n0 1\t2 1\n",
  };
  for (const char *input : inputs) {
    SCOPED_TRACE(input);
    TempRoot root;
    put(root, kHill);
    RunResult r = run_harnolt(root.dir(), input);
    EXPECT_EQ(r.status, 0);
    // Each prompt is printed once, the column prompt included, whatever
    // was typed ahead.
    EXPECT_EQ(masked(r.out), en::opening + en::report(3, 4) + en::choice("hill") + en::loading + en::asking + en::sweep);
    EXPECT_EQ(root.read("images/site1/hill_harnolt.raw"), kSeenFrom12White);
  }
}

TEST(FullRun, SweepShowsItsProgressEveryHundredRows) {
  struct Case {
    const char *language;
    // The end of the console output. A progress line ends with a carriage return and not a line
    // end, so the next one is written over it. The blanks after the number are one more in
    // English, where the word is a letter shorter, which keeps the printed width equal.
    const char *tail;
  };
  const Case cases[] = {
      {"1", "\n\n\tTraitement \n\n\tligne 100        \r    \tligne 200        \r    "},
      {"2", "\n\n\tTratamiento \n\n\tlinea 100        \r    \tlinea 200        \r    "},
      {"3", "\n\n\tTreatment \n\n\tline 100         \r    \tline 200         \r    "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.language);
    TempRoot root;
    // 201 rows is just enough for two progress lines, at 100 and 200, with a last row that must
    // not add a third. Two columns keep the file small.
    root.write("images/site1/tall_m2.raw", cells16(std::vector<unsigned>(201 * 2, 9)));
    root.write("images/site1/tall_m2.txt", "201 2 2 9 9 1");
    RunResult r = run_harnolt(root.dir(), std::string(c.language) + " site1 tall 0 0 5 1 0\n");
    EXPECT_EQ(r.status, 0);
    const std::string tail = c.tail;
    // Needed before the subtraction below: the sizes are unsigned, so a shorter output would give
    // a huge position and substr would throw.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    // One byte a cell: 201 rows of 2 columns give 402 bytes, although the input had two bytes a
    // cell.
    EXPECT_EQ(root.read("images/site1/tall_harnolt.raw").size(), 402u);
  }
}

// ---------------------------------------------------------------------------
// Answers the program refuses.

TEST(ObservationCell, OutsideTheGridAskedAgainWithTheRanges) {
  // One step past each edge of the 3 x 4 grid, then a pair far outside in both directions. Rows
  // and columns count from 0, so 3 is the first row refused and 4 the first column.
  const char *outside[] = {"3 1", "-1 1", "1 4", "1 -1", "100000 -100000"};
  for (const char *cell : outside) {
    SCOPED_TRACE(cell);
    TempRoot root;
    put(root, kHill);
    // The second answer, row 2 and column 3, is the last cell of the grid, which shows that the
    // upper limits in the message are themselves accepted.
    RunResult r = run_harnolt(root.dir(), std::string("3 site1 hill 0 0 ") + cell + " 2 3 0\n");
    EXPECT_EQ(r.status, 0);
    // Heading, row and column are all asked again, even when only one of the two was wrong. The
    // column is read before the cell is judged, so a bad row does not shift the answers. The
    // background question follows only once.
    EXPECT_EQ(masked(r.out), en::opening + en::report(3, 4) + en::choice("hill") + en::loading + en::point +
                                 en::row + en::col + en::asking + en::sweep);
    EXPECT_EQ(r.err, "\n\tPoint outside the DEM: line from 0 to 2, column from 0 to 3.\n");
    EXPECT_NE(root.read("images/site1/hill_harnolt.txt").find("line   : 2 \n\t\tcolumn : 3 "), std::string::npos);
  }
}

TEST(ObservationCell, MessageInTheRunsLanguage) {
  struct Case {
    const char *language;
    const char *message;
  };
  const Case cases[] = {
      {"1", "\n\tPoint hors du MNT : ligne de 0 a 2, colonne de 0 a 3.\n"},
      {"2", "\n\tPunto fuera del MDE : linea de 0 a 2, columna de 0 a 3.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.language);
    TempRoot root;
    put(root, kHill);
    // Row 3 and column 4 are both outside, yet a single message is expected, since the cell is
    // checked as a pair. The cell 1 1 then lets the run finish.
    RunResult r = run_harnolt(root.dir(), std::string(c.language) + " site1 hill 0 0 3 4 1 1 0\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.message);
  }
}

TEST(Background, OnlyZeroOrOneEndsTheQuestion) {
  struct Case {
    const char *answers;
    int asked;
    // Compared with the very end of the result descriptor, so nothing may follow it. It starts at
    // the column to show that the refused background answers were not taken as coordinates.
    const char *trailer_end;
    const char *raster;
  };
  // Answering 255 is refused although 255 is the value written for white; the answer for white is
  // 1. In "-5 255 x 1" the three refusals, one of them not a number, make the question appear four
  // times.
  const Case cases[] = {
      {"2 7 0", 3, "column : 1 \n\n\tBackground value = 0 \n", "\1\0\1\1\0\1\1\0\1\1\1\1"},
      {"-1 0", 2, "column : 1 \n\n\tBackground value = 0 \n", "\1\0\1\1\0\1\1\0\1\1\1\1"},
      {"-5 255 x 1", 4, "column : 1 \n\n\tBackground value = 255 \n", "\1\xFF\1\1\xFF\1\1\xFF\1\1\1\1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answers);
    TempRoot root;
    put(root, kHill);
    RunResult r = run_harnolt(root.dir(), std::string("3 site1 hill 0 0 1 1 ") + c.answers + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(masked(r.out), en::opening + en::report(3, 4) + en::choice("hill") + en::loading + en::point +
                                 en::row + en::col + times(en::bg, c.asked) + en::sweep);
    const std::string descr = root.read("images/site1/hill_harnolt.txt");
    const std::string end = c.trailer_end;
    ASSERT_GE(descr.size(), end.size());
    EXPECT_EQ(descr.substr(descr.size() - end.size()), end);
    // The raster literals with background 0 contain zero bytes, so the length 12 has to be passed
    // here too.
    EXPECT_EQ(root.read("images/site1/hill_harnolt.raw"), std::string(c.raster, 12));
  }
}

// The run of the next two tests: every numeric question of the dialogue, in
// order, each with the answer it gets and the text printed before it.
struct Step {
  // Also used as a key: the tests below look for "folder", "name", "new name" and "loading" by
  // this text, so renaming one changes which steps they pick.
  const char *question;
  std::string text;
  const char *answer;  // null: printed without a read
};

// The longest way through the dialogue: no descriptor, a first pixel size of 0 so that the second
// is asked, and a new result name. The files needed are therefore the raster alone. The order is
// the order on the console, and the language must stay at index 1, on which the end-of-input test
// relies.
std::vector<Step> every_question() {
  return {
      {"banner", kBanner, nullptr},
      {"language", kMenu, "3"},
      {"folder", en::folder, "site1"},
      {"name", en::name, "hill"},
      {"format", en::format, "0"},
      {"no descriptor", en::no_descr("images/site1/hill_m2.txt"), nullptr},
      {"rows", en::rows, "3"},
      {"columns", en::cols, "4"},
      {"pixel size", en::pix1, "0"},
      {"second pixel size", en::pix2, "25"},
      {"report", en::report(3, 4), nullptr},
      {"result name", en::choice("hill"), "1"},
      {"new name", en::new_name, "view"},
      {"loading", en::loading, nullptr},
      {"heading", en::point, nullptr},
      {"row", en::row, "1"},
      {"column", en::col, "2"},
      {"background", en::bg, "1"},
      {"sweep", en::sweep, nullptr},
  };
}

TEST(BadInput, WordThatIsNoNumberAsksTheQuestionAgain) {
  const std::vector<Step> steps = every_question();
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const std::string q = steps[k].question;
    // Steps without a read have nothing to answer wrongly, and for the folder and the two names a
    // word such as "x" is a valid answer. Ten numeric questions remain, each tried with six words.
    if (!steps[k].answer || q == "folder" || q == "name" || q == "new name") continue;
    // Each of these words is dropped whole, so the question comes once more.
    for (const char *bad : {"x", "+", "-", "--5", "99999999999", "-2147483649"}) {
      SCOPED_TRACE(q + " <- " + bad);
      TempRoot root;
      root.write("images/site1/hill_m2.raw", kFlat16);
      std::string input, out;
      for (std::size_t s = 0; s < steps.size(); ++s) {
        out += steps[s].text;
        if (!steps[s].answer) continue;
        // For the rows and "x", the input gets "x" and then "3", and the expected console gets
        // "Number of lines   ? " twice. Only that one prompt comes again, not the text before it,
        // and the later answers still meet their own questions.
        if (s == k) {
          input += std::string(bad) + "\n";
          out += steps[s].text;
        }
        input += std::string(steps[s].answer) + "\n";
      }
      RunResult r = run_harnolt(root.dir(), input);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(masked(r.out), out);
      EXPECT_EQ(r.err, "");
      // Reaching the usual raster shows that the bad word left no trace in the values. The last
      // two words are outside the range of a 32-bit int, the second just one below its minimum,
      // and they must not be cut to fit.
      EXPECT_EQ(root.read("images/site1/view_harnolt.raw"), kSeenFrom12White);
    }
  }
}

TEST(BadInput, NumberFollowedByTextLeavesTheTextForTheNextRead) {
  // "12abc": 12 is no language, then "abc" is no number: the menu three times.
  TempRoot root;
  put(root, kHill);
  RunResult r = run_harnolt(root.dir(), "12abc 3 site1 hill 0 0 1 1 0\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(masked(r.out), kBanner + times(kMenu, 3) + en::folder + en::name + en::format + en::report(3, 4) +
                               en::choice("hill") + en::loading + en::asking + en::sweep);
}

TEST(BadInput, EndOfInputAtAnyQuestionEndsTheRunWithNothingLeft) {
  const std::vector<Step> steps = every_question();
  // Index of the step after which the DEM descriptor is kept. The search has no end test, so a
  // step named "loading" must exist in every_question().
  std::size_t loaded = 0;
  while (steps[loaded].question != std::string("loading")) ++loaded;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    if (!steps[k].answer) continue;
    SCOPED_TRACE(steps[k].question);
    TempRoot root;
    root.write("images/site1/hill_m2.raw", kFlat16);
    std::string input, out;
    // The console is expected up to and including question k, while the input stops with the
    // answer before it.
    for (std::size_t s = 0; s <= k; ++s) {
      out += steps[s].text;
      if (steps[s].answer && s < k) input += std::string(steps[s].answer) + "\n";
    }
    // Blanks, a tab and line ends follow the last answer, to show that white space alone is no
    // answer and that the end of input is still noticed after it.
    RunResult r = run_harnolt(root.dir(), input + "\n  \t\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(masked(r.out), out);
    // At the language question, step 1, no language has been chosen, so the message comes in all
    // three. After that it comes only in the chosen one, here English.
    const std::string message = k == 1 ? "\n\tFin des reponses : le programme s'arrete sans resultat.\n"
                                         "\n\tFin de las respuestas : el programa termina sin resultado.\n"
                                         "\n\tEnd of the answers: the program stops without a result.\n"
                                       : "\n\tEnd of the answers: the program stops without a result.\n";
    EXPECT_EQ(r.err, message);
    // No result file, and no half-made DEM descriptor: only once the DEM is
    // loaded is its descriptor complete and kept.
    std::vector<std::string> left{"images/site1/hill_m2.raw"};
    // Stopping at the row, column or background question leaves the new descriptor; stopping at
    // any earlier one, the new name included, leaves the raster alone.
    if (k > loaded) left.push_back("images/site1/hill_m2.txt");
    // A vector comparison depends on order, so these names must stand in the order root.files()
    // gives them.
    EXPECT_EQ(root.files(), left);
    if (k > loaded) {
      EXPECT_EQ(root.read("images/site1/hill_m2.txt"), "3\n4\n2\n300\n300\n25\n");
    }
  }
}

TEST(Paths, NamesThatLeaveTheImageRootAreAskedAgain) {
  // Files outside the image root that a refused answer would have reached.
  struct Case {
    // A refused answer is followed directly by a good one: "../outside site1 hill 0 0" has its
    // folder refused, takes site1 instead and goes on with name, format and result choice.
    const char *answers;  // from the folder answer to the result name
    const char *message;
    const char *result;
  };
  const char *folder_msg = "\n\tFolder refused: it must stay inside C:\\images (no absolute path, no ..).\n";
  const char *name_msg = "\n\tName refused: a name holds neither / nor \\.\n";
  // Forward and backward slashes are treated alike. A folder with ".." is refused even when it
  // would lead back into the image root, as site1/.. does. Names may hold no slash at all, while a
  // folder may, as the next test shows.
  const Case cases[] = {
      {"../outside site1 hill 0 0", folder_msg, "images/site1/hill"},
      {".. site1 hill 0 0", folder_msg, "images/site1/hill"},
      {"site1/.. site1 hill 0 0", folder_msg, "images/site1/hill"},
      {"site1/../../outside site1 hill 0 0", folder_msg, "images/site1/hill"},
      {"..\\outside site1 hill 0 0", folder_msg, "images/site1/hill"},
      {"/ABS/images/site1 site1 hill 0 0", folder_msg, "images/site1/hill"},
      {"\\ABS/images/site1 site1 hill 0 0", folder_msg, "images/site1/hill"},
      {"site1 ../../outside/hill hill 0 0", name_msg, "images/site1/hill"},
      {"site1 sub\\hill hill 0 0", name_msg, "images/site1/hill"},
      {"site1 hill 0 1 ../../victim view", name_msg, "images/site1/view"},
      {"site1 hill 0 1 ..\\..\\victim view", name_msg, "images/site1/view"},
      {"site1 hill 0 1 /victim view", name_msg, "images/site1/view"},
  };
  for (const Case &c : cases) {
    TempRoot root, elsewhere;
    std::string answers = c.answers;
    const std::size_t abs = answers.find("ABS");
    // ABS stands for a second temporary root that is known only when the test runs. Its leading
    // slash is dropped because the case already supplies the first character, either "/" or "\".
    if (abs != std::string::npos) answers.replace(abs, 3, elsewhere.dir().string().substr(1));
    SCOPED_TRACE(answers);
    put(root, kHill);
    // A DEM and a result file where the refused answers point.
    root.write("outside/hill_m2.raw", kFlat16);
    root.write("outside/hill_m2.txt", "3\n4\n2\n300\n300\n25\n");
    // From images/site1, the answer ../../victim with the result suffix added would name this
    // file, so its content shows whether a refused name was used after all.
    root.write("victim_harnolt.raw", "keep me");
    put(elsewhere, kHill);
    const Files before = contents(root), before_elsewhere = contents(elsewhere);

    RunResult r = run_harnolt(root.dir(), "3 " + answers + " 1 1 0\n");
    EXPECT_EQ(r.status, 0);
    // Exactly one message: the folder or name typed next is accepted, and nothing else is
    // reported.
    EXPECT_EQ(r.err, c.message);
    Files after = contents(root);
    // The return value 1 proves that the result file exists under the accepted name. With both
    // results taken out, what is left must equal the state before the run, decoys included.
    EXPECT_EQ(after.erase(std::string(c.result) + "_harnolt.raw"), 1u);
    EXPECT_EQ(after.erase(std::string(c.result) + "_harnolt.txt"), 1u);
    EXPECT_EQ(after, before);
    EXPECT_EQ(contents(elsewhere), before_elsewhere);
  }
}

TEST(Paths, FolderAndNamesOfAnyLength) {
  // Also shows that a folder answer may go several levels down.
  const std::string folder = "site1/" + std::string(80, 'f') + "/deeper";
  const std::string dem = std::string(150, 'd');
  // With "_harnolt.raw" added the file name has 216 characters, under the usual limit of 255 for
  // one name. Much longer names would fail in the file system and not in the program.
  const std::string result = std::string(200, 'r') + ".raw";
  TempRoot root;
  root.write("images/" + folder + "/" + dem + "_m2.raw", kFlat16);
  root.write("images/" + folder + "/" + dem + "_m2.txt", "3\n4\n2\n300\n300\n25\n");
  RunResult r = run_harnolt(root.dir(), "3 " + folder + " " + dem + " 0 1 " + result + " 1 1 0\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(masked(r.out), en::opening + en::report(3, 4) + en::choice(dem) + en::new_name + en::loading +
                               en::asking + en::sweep);
  EXPECT_EQ(root.read("images/" + folder + "/" + result + "_harnolt.raw"), kSeenFrom11);
}

TEST(Dimensions, ZeroOrLessReportedThenRefused) {
  struct Case {
    const char *what;
    // Since an empty string means that no file is written, the empty descriptor is given as a
    // single blank. Its absent integers count as 0, so rows and columns are 0, and the pixel size
    // 0 brings up the second pixel question, answered 25.
    std::string descr;    // empty: made from the answers
    const char *answers;  // after the format answer
    int rows, cols;
  };
  const Case cases[] = {
      {"descriptor with 0 rows", "0\n4\n2\n0\n0\n25\n", "", 0, 4},
      {"descriptor with -4 columns", "3\n-4\n2\n0\n0\n25\n", "", 3, -4},
      {"empty descriptor", " ", "25", 0, 0},
      {"typed 0 rows", "", "0 4 25", 0, 4},
      {"typed -2 columns", "", "3 -2 25", 3, -2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    root.write("images/site1/hill_m2.raw", kFlat16);
    if (!c.descr.empty()) root.write("images/site1/hill_m2.txt", c.descr);
    const Files before = contents(root);
    // The tail 0 1 1 0 would complete a run that did not stop. Here it must stay unread, and the
    // console must end with the report, before the question about the result name.
    RunResult r = run_harnolt(root.dir(), std::string("3 site1 hill 0 ") + c.answers + " 0 1 1 0\n");
    EXPECT_EQ(r.status, 1);
    std::string middle;
    if (c.descr.empty())
      middle = en::no_descr("images/site1/hill_m2.txt") + en::rows + en::cols + en::pix1;
    else if (c.descr == " ")
      middle = en::pix2;
    // The impossible sizes are reported first, exactly as read or typed, and only then refused,
    // with the message on standard error.
    EXPECT_EQ(masked(r.out), en::opening + middle + en::report(c.rows, c.cols));
    EXPECT_EQ(r.err, "\n\tImpossible dimensions: lines and columns must be at least 1.\n");
    // Where the sizes were typed, this also means that no DEM descriptor is left behind with them.
    EXPECT_EQ(contents(root), before);
  }
}

}  // namespace

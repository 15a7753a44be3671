/*
 * Turns a message and the run's language code into finished text and hands it to the console. A
 * call goes from pick, which selects one of three parallel strings, through fill_from, which puts
 * the values in by position, to con.print for say and con.error for warn. The tables in txt are
 * constant data, so the functions share no changing state and need no order of calls. fault_text
 * links the setup layer's faults to these tables, which lets a failed status be reported through
 * warn_args with its own values.
 */
#include "dialogue/texts.h"

#include "dialogue/console.h"

// Returns a copy, so callers may keep the text or pass it on as a view within the same expression.
std::string pick(const Tri &t, int idiom) {
  std::string s;
  if (idiom == 1) s = t.fr;
  if (idiom == 2) s = t.es;
  if (idiom == 3) s = t.en;
  return s;
}

namespace {

template <class Args>
std::string fill_from(std::string_view text, const Args &args) {
  std::string s;
  auto arg = args.begin();
  for (std::size_t k = 0; k < text.size(); ++k) {
    // The k + 1 test keeps the look-ahead inside the text, so a '%' at the very end is copied as
    // it is. There is no "%%" escape: a '%' followed by another character is copied too.
    if (text[k] == '%' && k + 1 < text.size() && (text[k + 1] == 'd' || text[k + 1] == 's') && arg != args.end()) {
      s += *arg++;
      // Steps over the letter; the loop's own increment steps over the '%'.
      ++k;
    } else {
      s += text[k];
    }
  }
  return s;
}

template <class Args>
void warn_from(Console &con, int idiom, const Tri &t, const Args &args) {
  // Needed because pick gives an empty text for another code, and the error would then go out
  // blank. say has no such fallback, so it needs a chosen language.
  if (idiom >= 1 && idiom <= 3) {
    con.error(fill_from(pick(t, idiom), args));
    return;
  }
  // The values are put into each variant afresh, since fill_from starts again at the first one on
  // every call.
  for (int k = 1; k <= 3; ++k) con.error(fill_from(pick(t, k), args));
}

}  // namespace

std::string fill(std::string_view text, std::initializer_list<std::string_view> args) { return fill_from(text, args); }
std::string fill(std::string_view text, const std::vector<std::string> &args) { return fill_from(text, args); }

void say(Console &con, int idiom, const Tri &t, std::initializer_list<std::string_view> args) {
  // The string from pick is a temporary that fill sees through a view; it lives until the whole
  // expression ends, and fill returns a string of its own.
  con.print(fill(pick(t, idiom), args));
}

void say_args(Console &con, int idiom, const Tri &t, const std::vector<std::string> &args) {
  con.print(fill(pick(t, idiom), args));
}

void warn(Console &con, int idiom, const Tri &t, std::initializer_list<std::string_view> args) {
  warn_from(con, idiom, t, args);
}

void warn_args(Console &con, int idiom, const Tri &t, const std::vector<std::string> &args) {
  warn_from(con, idiom, t, args);
}

namespace txt {

// A plain string rather than a Tri, since it is shown before a language is known. Its digits must
// agree with the codes pick tests. A const at namespace scope would be local to this file; the
// extern declaration in the header gives it, and the tables below, external linkage.
const char *const language_menu = "\n\n\t1 ====> Francais\n\t2 ====> Espanol\n\t3 ====> English\n\t";

// The initializers go by position: French, Spanish, English. Swapped strings compile without
// complaint, and a variant left out would be a null pointer, from which pick must not build a
// string.
const Tri folder_prompt = {
    "\n\n\tNom du sous-repertoire situe dans le repertoire C:\\images :  ",
    "\n\n\tNombre de la sub-carpeta ubicada en C:\\images  ",
    "\n\n\tName of the File Folder located in the Directory C:\\images :  ",
};
const Tri name_prompt = {
    "\n\tNom du Modele Numerique de Terrain [MNT] (sans extension _m2.raw ou _m4.raw) ? ",
    "\n\tNombre del Modelo Digital de Elevacion [MDE] (sin extension _m2.raw o _m4.raw)  ? ",
    "\n\tName of Digital Elevation Model [DEM] (without extension _m2.raw or _m4.raw) ? ",
};
const Tri format_prompt = {
    "\n\tFormat du MNT :\n\t\t0 ====> 16 bits\n\t\t1 ====> 32 bits\n\t\t",
    "\n\tFormato del MDE :\n\t\t0 ====> 16 bits\n\t\t1 ====> 32 bits\n\t\t",
    "\n\tDEM Format :\n\t\t0 ====> 16 bits\n\t\t1 ====> 32 bits\n\t\t",
};
const Tri missing_raster = {
    "\n\tMNT %s inconnu\n ",
    "\n\tMDE %s desconocido\n ",
    "\n\tFile %s unknown\n",
};
const Tri missing_descr = {
    "\n\tPas de descriptif %s \n\n",
    "\n\tNo archivo descriptivo %s \n\n",
    "\n\tNo File %s \n\n",
};
// The hex escapes are single bytes, the accented u and i of Latin-1. Such an escape takes in every
// hex digit that follows, so it ends here only because 'm' and 'n' are not hex digits.
const Tri rows_prompt = {"\tNombre de lignes   ? ", "\tN\xFAmero de l\xEDneas   ? ", "\tNumber of lines   ? "};
const Tri cols_prompt = {"\tNombre de colonnes ? ", "\tN\xFAmero de columnas ? ", "\tNumber of columns ? "};
const Tri pix_prompt1 = {"\tTaille du Pixel ? ", "\tTamano del Pixel ? ", "\tPixel size ? "};
// Differs from pix_prompt1 only in the leading line break.
const Tri pix_prompt2 = {"\n\tTaille du pixel ? ", "\n\tTamano del pixel ? ", "\n\tPixel size ? "};
const Tri report_heading = {
    "\n\tLE MODELE NUMERIQUE DE TERRAIN A :  \n",
    "\n\tEL MODELO DIGITAL DE ELEVACION TIENE :  \n",
    "\n\tTHE DIGITAL ELEVATION MODEL HAS :  \n",
};
const Tri report_rows = {"\t            %d LIGNES\n", "\t            %d LINEAS\n", "\t            %d LINES\n"};
// The padding shrinks as the word for "and" grows, so the number starts in the same column as in
// report_rows.
const Tri report_cols = {"\t         ET %d COLONNES\n\n", "\t          Y %d COLUMNAS\n", "\t        AND %d COLUMNS\n"};

const Tri choice_heading = {"\n\tImage resultante : ", "\n\tResultado : ", "\n\tResulting image : "};
const Tri choice_0 = {
    "\n\t\t0 -----> Utilisation du nom generique %s ? ",
    "\n\t\t0 -----> Usar el nombre de origen %s ? ",
    "\n\t\t0 -----> Use of the generic name %s ? ",
};
const Tri choice_1 = {
    "\n\t\t1 -----> Creation d'une nouvelle image ? ",
    "\n\t\t1 -----> Crear nueva imagen ? ",
    "\n\t\t1 -----> Creation of a new File ? ",
};
const Tri new_name_prompt = {
    "\n\tNom de l'image a creer (sans aucune extension) ? ",
    "\n\tNombre de la imagen a crear (sin alguna extension) ? ",
    "\n\tName of the image to be created (without any extension) ? ",
};

const Tri point_heading = {
    "\tCoordonnees du point choisi : ",
    "\tCoordenadas del punto elegido : ",
    "\tCoordinates of the chosen point : ",
};
const Tri row_prompt = {"\n\t\tLigne [i] ? ", "\n\t\tLinea [i] ? ", "\n\t\tLine [i] ? "};
const Tri col_prompt = {"\t\tColonne [j] ? ", "\t\tColumna [j] ? ", "\t\tColumn [j] ? "};
const Tri bg_1 = {
    "\n\n\tLe programme cree une image binaire",
    "\n\n\tEl programa genera una imagen binaria",
    "\n\n\tThis program generates a binary image",
};
const Tri bg_2 = {
    "\n\tou la zone de visibilite est en noir (teinte de gris 1)",
    "\n\tdonde la zona de visibilidad aparece en negro (tinta de gris 1)",
    "\n\twhere the visibility appears as a black zone (gray tone 1)",
};
const Tri bg_3 = {
    "\n\tValeur du fond :\n\t\t0 ====> noir (teinte de gris 0)",
    "\n\tValor del fondo :\n\t\t0 ====> negro (tinta de gris 0)",
    "\n\tBackground value :\n\t\t0 ====> black (gray tone 0)",
};
const Tri bg_4 = {
    "\n\t\t1 ====> blanc (teinte de gris 255)\n\t\t",
    "\n\t\t1 ====> blanco (tinta de gris 255)\n\t\t",
    "\n\t\t1 ====> white (gray tone 255)\n\t\t",
};

const Tri sweep_heading = {"\n\n\tTraitement \n\n", "\n\n\tTratamiento \n\n", "\n\n\tTreatment \n\n"};
// No line break: the carriage return sends the cursor back to the start, so the next progress line
// overwrites this one.
const Tri progress = {"\tligne %d        \r    ", "\tlinea %d        \r    ", "\tline %d         \r    "};

const Tri trailer_heading = {
    "\n\n\tCoordonnees du point d'observation : ",
    "\n\n\tCoordenadas del punto de observacion : ",
    "\n\n\tObservation point coordinates : ",
};
const Tri trailer_row = {"\n\t\tligne   : %d ", "\n\t\tlinea   : %d ", "\n\t\tline   : %d "};
const Tri trailer_col = {"\n\t\tcolonne : %d ", "\n\t\tcolumna : %d ", "\n\t\tcolumn : %d "};
// The value is part of the text, with no placeholder. The dialogue's answer 1 stands for gray tone
// 255, so the caller picks between two tables instead of printing the answer.
const Tri trailer_bg0 = {"\n\n\tValeur du fond = 0 \n", "\n\n\tValor del fondo = 0 \n", "\n\n\tBackground value = 0 \n"};
const Tri trailer_bg255 = {
    "\n\n\tValeur du fond = 255 \n",
    "\n\n\tValor del fondo = 255 \n",
    "\n\n\tBackground value = 255 \n",
};

// Our own messages. Each holds one "%s" or "%d" at most; several values are
// put in by the caller before the message is printed.
const Tri end_of_input = {
    "\n\tFin des reponses : le programme s'arrete sans resultat.\n",
    "\n\tFin de las respuestas : el programa termina sin resultado.\n",
    "\n\tEnd of the answers: the program stops without a result.\n",
};
const Tri bad_name = {
    "\n\tNom refuse : un nom ne contient ni / ni \\.\n",
    "\n\tNombre rechazado : un nombre no contiene / ni \\.\n",
    "\n\tName refused: a name holds neither / nor \\.\n",
};
const Tri bad_folder = {
    "\n\tSous-repertoire refuse : il doit rester dans C:\\images (pas de chemin absolu, pas de ..).\n",
    "\n\tSub-carpeta rechazada : debe quedar en C:\\images (sin ruta absoluta, sin ..).\n",
    "\n\tFolder refused: it must stay inside C:\\images (no absolute path, no ..).\n",
};
const Tri bad_size = {
    "\n\tDimensions impossibles : lignes et colonnes doivent etre au moins 1.\n",
    "\n\tDimensiones imposibles : lineas y columnas deben ser al menos 1.\n",
    "\n\tImpossible dimensions: lines and columns must be at least 1.\n",
};
const Tri no_memory = {
    "\n\tMemoire insuffisante pour une grille de %d lignes et %d colonnes.\n",
    "\n\tMemoria insuficiente para una rejilla de %d lineas y %d columnas.\n",
    "\n\tNot enough memory for a grid of %d lines and %d columns.\n",
};
// Both limits are inclusive and count from 0: a grid of 100 lines and 200 columns calls for 99 and
// 199.
const Tri bad_point = {
    "\n\tPoint hors du MNT : ligne de 0 a %d, colonne de 0 a %d.\n",
    "\n\tPunto fuera del MDE : linea de 0 a %d, columna de 0 a %d.\n",
    "\n\tPoint outside the DEM: line from 0 to %d, column from 0 to %d.\n",
};
// Values go in by position, so every translation must keep the order name, expected, found. With
// "a_m2.raw", "800" and "640" the English reads "DEM a_m2.raw too short: 800 bytes expected, 640
// found."
const Tri short_raster = {
    "\n\tMNT %s trop court : %d octets attendus, %d trouves.\n",
    "\n\tMDE %s demasiado corto : %d bytes esperados, %d encontrados.\n",
    "\n\tDEM %s too short: %d bytes expected, %d found.\n",
};
const Tri cannot_create = {
    "\n\tImpossible de creer %s\n",
    "\n\tImposible crear %s\n",
    "\n\tCannot create %s\n",
};
const Tri cannot_write = {
    "\n\tEcriture impossible dans %s\n",
    "\n\tEscritura imposible en %s\n",
    "\n\tCannot write %s\n",
};
const Tri not_regular = {
    "\n\tDescriptif %s refuse : ce n'est pas un fichier ordinaire.\n",
    "\n\tArchivo descriptivo %s rechazado : no es un archivo regular.\n",
    "\n\tDescriptor %s refused: it is not a regular file.\n",
};
const Tri not_file_or_pipe = {
    "\n\tMNT %s refuse : ce n'est ni un fichier ordinaire ni un tube.\n",
    "\n\tMDE %s rechazado : no es ni un archivo regular ni una tuberia.\n",
    "\n\tDEM %s refused: it is neither a regular file nor a pipe.\n",
};
const Tri cannot_read = {
    "\n\tLecture impossible de %s\n",
    "\n\tLectura imposible de %s\n",
    "\n\tCannot read %s\n",
};

}  // namespace txt

// The reference is to a table that lives as long as the program, so it may be kept. The values in
// the status must match the placeholders of the chosen text in number and order.
const Tri &fault_text(Fault f) {
  switch (f) {
    case Fault::MissingRaster:
      return txt::missing_raster;
    case Fault::BadSize:
      return txt::bad_size;
    case Fault::NoMemory:
      return txt::no_memory;
    case Fault::ShortRaster:
      return txt::short_raster;
    case Fault::CannotRead:
      return txt::cannot_read;
    case Fault::NotRegular:
      return txt::not_regular;
    case Fault::NotFileOrPipe:
      return txt::not_file_or_pipe;
    case Fault::CannotCreate:
      return txt::cannot_create;
    // None has no text of its own and shares the write message, so the result means something only
    // for a step that failed. Without a default label, a compiler that checks switches can point
    // out a Fault with no case.
    case Fault::None:
    case Fault::CannotWrite:
      break;
  }
  return txt::cannot_write;
}

// Grid and vector allocation family.
//
// A matrix is a row-pointer matrix: an array of NbLig row pointers, each row a
// separate zero-filled block of NbCol elements, reached as Mat[row][column].
// Allocators take the column count first. They return null when a block cannot
// be had, and for any count of 0 or less; nothing else is reported. Rows are
// given back by the matrix's releaser, or one at a time by frligne.
#ifndef NRUTIL_H
#define NRUTIL_H

float **fmatrice(int NbCol, int NbLig);
unsigned char **ucmatrice(int NbCol, int NbLig);
unsigned short **usmatrice(int NbCol, int NbLig);
short **smatrice(int NbCol, int NbLig);
int **imatrice(int NbCol, int NbLig);
double **dmatrice(int NbCol, int NbLig);
long double **ldmatrice(int NbCol, int NbLig);

void frfmatrice(float **Mat, int NbLig);
void frucmatrice(unsigned char **Mat, int NbLig);
// Prints "\n NbLig en frusmatrice <NbLig> " and waits for a key before releasing.
void frusmatrice(unsigned short **Mat, int NbLig);
void frsmatrice(short **Mat, int NbLig);
void frimatrice(int **Mat, int NbLig);
void frdmatrice(double **Mat, int NbLig);
void frldmatrice(long double **Mat, int NbLig);

// Gives back one row of a matrix before the matrix itself (null does
// nothing): a grid needed only for a while can be given back as it is used.
// The matrix's releaser then takes the row pointers that were set to null.
void frligne(void *row);

unsigned char *ucvecteur(int NbCol);
unsigned short *usvecteur(int NbCol);
short *svecteur(int NbCol);
int *ivecteur(int NbCol);
double *dvecteur(int NbCol);
float *fvecteur(int NbCol);

void frucvecteur(unsigned char *Mat);
void frusvecteur(unsigned short *Mat);
void frsvecteur(short *Mat);
void frivecteur(int *Mat);
void frdvecteur(double *Mat);
void frfvecteur(float *Mat);

// The key wait used by frusmatrice. The program installs its console's own, so
// that the wait takes the same input as the dialogue and does not echo at a
// terminal; the default reads one byte from standard input.
using nr_key_wait_fn = void (*)();
void nr_set_key_wait(nr_key_wait_fn fn);

#endif
